#include "platform/net/TransferLoop.h"

#include <algorithm>
#include <chrono>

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

}  // namespace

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
    if (m_paused || std::chrono::steady_clock::now() - m_turnStart < kTurn)
        return m_paused;
    m_paused = true;
    return true;
}

TransferLoop::Outcome TransferLoop::run(CURL* easy, const Watch& watch) {
    using Clock = std::chrono::steady_clock;
    Outcome out;
    if (!m_multi) {
        out.code = CURLE_OUT_OF_MEMORY;
        return out;
    }
    if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        return out;
    }
    bool finished = false;
    const auto start = Clock::now();
    auto lastCheck = start;
    auto lastMove = lastCheck;
    uint64_t lastBytes = watch.bytesSeen ? *watch.bytesSeen : 0;
    m_paused = false;
    while (!finished) {
        m_turnStart = Clock::now();
        int running = 0;
        if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) {
            out.code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                out.code = msg->data.result;
                finished = true;
            }
        }
        if (watch.onStep) watch.onStep();
        if (finished) break;
        const auto now = Clock::now();
        if (watch.bytesSeen && *watch.bytesSeen != lastBytes) {
            lastBytes = *watch.bytesSeen;
            lastMove = now;
        } else if (watch.stallSeconds > 0 && now - lastMove >= std::chrono::seconds(watch.stallSeconds)) {
            out.stalled = true;
            out.code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        if (now - lastCheck >= std::chrono::milliseconds(kPollMs)) {
            lastCheck = now;
            if (watch.abortRequested && watch.abortRequested()) {
                out.aborted = true;
                out.code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        if (m_paused) {
            // Outside every callback: the held data is handed over again from here, in a new turn.
            m_paused = false;
            m_turnStart = Clock::now();
            if (const CURLcode resumed = curl_easy_pause(easy, CURLPAUSE_CONT); resumed != CURLE_OK) {
                out.code = resumed;  // the held data could not be taken (a write failed)
                break;
            }
            continue;
        }
        curl_multi_poll(m_multi.get(), nullptr, 0, now - start < kStartPhase ? kStartPollMs : kPollMs, nullptr);
    }
    m_paused = false;
    // Removing an unfinished transfer ends it; the library closes a connection it cannot reuse.
    curl_multi_remove_handle(m_multi.get(), easy);
    return out;
}

}  // namespace vutra::net
