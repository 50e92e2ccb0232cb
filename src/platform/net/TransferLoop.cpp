#include "platform/net/TransferLoop.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs/Meter.h"

namespace vutra::net {

namespace {

constexpr int kPollMs = 20;
// The longest the library may go on receiving before the loop takes a turn: half the poll
// interval, so that the abort check, due every poll interval, is never two turns late.
constexpr auto kTurn = std::chrono::milliseconds(kPollMs / 2);
// libcurl 7.88 sometimes sleeps on a timer after an FTP EPSV reply instead of on the data
// socket; a short poll while a transfer starts caps that pause at a millisecond.
constexpr int kStartPollMs = 1;
constexpr auto kStartPhase = std::chrono::milliseconds(300);

std::chrono::steady_clock::duration g_headerLimit = kHeaderLimit;

}  // namespace

std::chrono::steady_clock::duration headerLimit() {
    return g_headerLimit;
}

std::string headerLimitText() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g_headerLimit).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void setHeaderLimitForTests(std::chrono::steady_clock::duration limit) {
    g_headerLimit = limit;
}

RateFloor::RateFloor(std::chrono::seconds window, uint64_t maxRate)
    : m_window(window),
      // About twenty samples a window: enough to judge it, few enough for a day-long one.
      m_spacing(std::max<Clock::duration>(window / 20, std::chrono::milliseconds(50))),
      m_floor(maxRate > 0 ? std::min(maxRate, kRateFloorBytesPerSecond) : kRateFloorBytesPerSecond) {}

void RateFloor::excuse(Clock::time_point now, uint64_t count) {
    m_samples.assign(1, Sample{now, count});
}

bool RateFloor::tooSlow(Clock::time_point now, uint64_t count) {
    if (m_window == Clock::duration::zero()) return false;
    if (m_samples.empty() || now - m_samples.back().at >= m_spacing) m_samples.push_back({now, count});
    // The anchor is the latest sample a whole window old.
    size_t drop = 0;
    while (drop + 1 < m_samples.size() && now - m_samples[drop + 1].at >= m_window) ++drop;
    m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<long>(drop));
    const Sample& anchor = m_samples.front();
    if (now - anchor.at < m_window) return false;
    const double seconds = std::chrono::duration<double>(now - anchor.at).count();
    return static_cast<double>(count - anchor.count) < static_cast<double>(m_floor) * seconds;
}

void setTransferDefaults(CURL* easy, const std::string& caFile, char* errorBuffer, Receiver onHeader,
                         Receiver onData, void* user) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    verifyPeer(easy, caFile);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, user);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, user);
}

int meterAndPercent(CURL* easy) {
    curl_off_t now = 0, total = -1;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &now);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    fs::meterUpdate(static_cast<uint64_t>(std::max<curl_off_t>(now, 0)), total);
    if (total <= 0) return -1;
    return static_cast<int>(std::clamp<curl_off_t>(now * 100 / total, 0, 100));
}

TransferLoop::TransferLoop() : m_multi(newMulti()) {}

void TransferLoop::closeConnections() {
    m_multi.reset();
    m_multi = newMulti();
}

bool TransferLoop::turnIsOver() {
    if (m_paused) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_turnStart < kTurn && paceWait(now) == std::chrono::steady_clock::duration::zero())
        return false;
    m_paused = true;
    return true;
}

std::chrono::steady_clock::duration TransferLoop::paceWait(std::chrono::steady_clock::time_point now) const {
    using namespace std::chrono;
    if (m_maxRate == 0 || !m_bytesSeen || *m_bytesSeen <= m_paceBytes) return steady_clock::duration::zero();
    // A twentieth of a second's worth may come at once: the data arrives in pieces, not bytes.
    const uint64_t slack = std::max<uint64_t>(m_maxRate / 20, 1);
    const uint64_t ahead = *m_bytesSeen - m_paceBytes;
    if (ahead <= slack) return steady_clock::duration::zero();
    const auto due = m_paceStart + duration_cast<steady_clock::duration>(duration<double>(
                                       static_cast<double>(ahead - slack) / static_cast<double>(m_maxRate)));
    return due > now ? due - now : steady_clock::duration::zero();
}

namespace {

using Clock = std::chrono::steady_clock;

// Stops a transfer that moves no byte for the stall time, or that the caller wants to abort.
class Watchdog {
  public:
    explicit Watchdog(const TransferLoop::Watch& watch, Clock::time_point start)
        : m_watch(watch),
          m_start(start),
          m_lastCheck(start),
          m_lastMove(start),
          m_lastBytes(watch.bytesSeen ? *watch.bytesSeen : 0),
          m_floor(std::chrono::seconds(
                      watch.bytesSeen && watch.stallSeconds > 0 ? kRateWindowStalls * watch.stallSeconds : 0),
                  watch.maxRate) {}

    // The transfer is held back on purpose: that is no stall.
    void excuse(Clock::time_point now) {
        m_lastMove = now;
        m_floor.excuse(now, m_lastBytes);
    }

    // False, with the reason in `out`, when the transfer must stop now.
    bool allows(Clock::time_point now, TransferLoop::Outcome& out) {
        if (m_watch.bytesSeen && *m_watch.bytesSeen != m_lastBytes) {
            m_lastBytes = *m_watch.bytesSeen;
            m_lastMove = now;
        } else if (m_watch.stallSeconds > 0 &&
                   now - m_lastMove >= std::chrono::seconds(m_watch.stallSeconds)) {
            out.stalled = true;
            out.code = CURLE_OPERATION_TIMEDOUT;
            return false;
        }
        if (m_watch.bytesSeen && m_floor.tooSlow(now, *m_watch.bytesSeen)) {
            out.stalled = true;
            out.code = CURLE_OPERATION_TIMEDOUT;
            return false;
        }
        if (m_watch.awaitingHeaders && now - m_start >= headerLimit() && m_watch.awaitingHeaders()) {
            out.headersLate = true;
            out.code = CURLE_OPERATION_TIMEDOUT;
            return false;
        }
        if (now - m_lastCheck >= std::chrono::milliseconds(kPollMs)) {
            m_lastCheck = now;
            if (m_watch.abortRequested && m_watch.abortRequested()) {
                out.aborted = true;
                out.code = CURLE_ABORTED_BY_CALLBACK;
                return false;
            }
        }
        return true;
    }

  private:
    const TransferLoop::Watch& m_watch;
    Clock::time_point m_start, m_lastCheck, m_lastMove;
    uint64_t m_lastBytes;
    RateFloor m_floor;
};

}  // namespace

TransferLoop::Turn TransferLoop::takeTurn(CURL* easy, Outcome& out) {
    m_turnStart = Clock::now();
    int running = 0;
    if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        return Turn::Failed;
    }
    Turn turn = Turn::Going;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            out.code = msg->data.result;
            turn = Turn::Finished;
        }
    }
    return turn;
}

TransferLoop::Outcome TransferLoop::run(CURL* easy, const Watch& watch) {
    Outcome out;
    if (!m_multi) {
        out.code = CURLE_OUT_OF_MEMORY;
        return out;
    }
    if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        return out;
    }
    const auto start = Clock::now();
    Watchdog watchdog(watch, start);
    m_paused = false;
    m_bytesSeen = watch.bytesSeen;
    m_maxRate = watch.maxRate;
    m_paceBytes = watch.bytesSeen ? *watch.bytesSeen : 0;
    m_paceStart = start;
    for (;;) {
        const Turn turn = takeTurn(easy, out);
        if (turn == Turn::Failed) break;
        if (watch.onStep) watch.onStep();
        if (turn == Turn::Finished) break;
        const auto now = Clock::now();
        if (!watchdog.allows(now, out)) break;
        if (m_paused) {
            if (const auto wait = paceWait(now); wait > Clock::duration::zero()) {
                // Held for the rate cap: the sender waits on the full socket meanwhile.
                watchdog.excuse(now);
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(wait, std::chrono::milliseconds(kPollMs)));
                continue;
            }
            // Outside every callback: the held data is handed over again from here, in a new turn.
            m_paused = false;
            m_turnStart = Clock::now();
            if (const CURLcode resumed = curl_easy_pause(easy, CURLPAUSE_CONT); resumed != CURLE_OK) {
                out.code = resumed;  // the held data could not be taken (a write failed)
                break;
            }
            continue;
        }
        curl_multi_poll(m_multi.get(), nullptr, 0, now - start < kStartPhase ? kStartPollMs : kPollMs,
                        nullptr);
    }
    m_paused = false;
    m_bytesSeen = nullptr;
    m_maxRate = 0;
    // Removing an unfinished transfer ends it; the library closes a connection it cannot reuse.
    curl_multi_remove_handle(m_multi.get(), easy);
    return out;
}

}  // namespace vutra::net
