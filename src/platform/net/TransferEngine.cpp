#include "platform/net/TransferEngine.h"

#include <algorithm>

namespace vutra::net {

namespace {

constexpr auto kPoll = kAbortRhythm;
// The longest the library may go on receiving before the engine takes a turn: half the poll
// interval, so that the abort check, due every poll interval, is never two turns late.
constexpr auto kTurn = kPoll / 2;
constexpr auto kQuickPoll = std::chrono::milliseconds(1);
constexpr auto kStartPhase = std::chrono::milliseconds(300);
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);

// What lowers a watch's rate floor.
uint64_t floorOf(const TransferEngine::Watch& w) {
    return w.floorCap > 0 ? w.floorCap : w.maxRate;
}

}  // namespace

struct TransferEngine::Transfer {
    Transfer(CURL* e, Watch w, Clock::TimePoint now)
        : easy(e),
          watch(std::move(w)),
          start(now),
          startBytes(bytes()),
          pacer(watch.bytes ? watch.maxRate : 0, now, startBytes) {}

    uint64_t bytes() const { return watch.bytes ? watch.bytes() : 0; }

    CURL* easy;
    Watch watch;
    Clock::TimePoint start;
    uint64_t startBytes;
    Pacer pacer;
    std::optional<Watchdog> dog;   // from the start, or once `watch.watchFrom` holds
    bool paused = false;           // held by turnIsOver
    bool done = false;             // the library finished it
    std::optional<Outcome> ended;  // done or stopped, not yet reported
};

TransferEngine::TransferEngine(Clock& clock) : m_clock(clock), m_multi(newMulti()) {}

TransferEngine::~TransferEngine() {
    for (const auto& t : m_transfers) curl_multi_remove_handle(m_multi.get(), t->easy);
}

TransferEngine::Transfer* TransferEngine::find(CURL* easy) const {
    for (const auto& t : m_transfers) {
        if (t->easy == easy) return t.get();
    }
    return nullptr;
}

CURLMcode TransferEngine::add(CURL* easy, Watch watch) {
    if (!m_multi) return CURLM_OUT_OF_MEMORY;
    if (const CURLMcode rc = curl_multi_add_handle(m_multi.get(), easy); rc != CURLM_OK) return rc;
    const auto now = m_clock.now();
    if (m_totalRate > 0 &&
        std::all_of(m_transfers.begin(), m_transfers.end(), [](const auto& t) { return t->done; })) {
        // Waking from idle: the cap over the sum counts from here.
        m_retiredBytes = 0;
        for (const auto& t : m_transfers) t->startBytes = t->bytes();
        m_total.emplace(m_totalRate, now, 0);
    }
    auto t = std::make_unique<Transfer>(easy, std::move(watch), now);
    if (!t->watch.watchFrom)
        t->dog.emplace(t->watch.stall, bool(t->watch.bytes), floorOf(t->watch), t->start, t->bytes());
    m_transfers.push_back(std::move(t));
    return CURLM_OK;
}

void TransferEngine::remove(CURL* easy) {
    const auto it =
        std::find_if(m_transfers.begin(), m_transfers.end(), [&](const auto& t) { return t->easy == easy; });
    if (it == m_transfers.end()) return;
    curl_multi_remove_handle(m_multi.get(), easy);
    const uint64_t now = (*it)->bytes();
    m_retiredBytes += now > (*it)->startBytes ? now - (*it)->startBytes : 0;
    m_transfers.erase(it);
}

void TransferEngine::closeConnections() {
    m_multi.reset();
    m_multi = newMulti();
    applyLimits();
}

void TransferEngine::setTotalRate(uint64_t maxRate) {
    m_totalRate = maxRate;
    m_total.reset();
    if (maxRate > 0) {
        m_retiredBytes = 0;
        for (const auto& t : m_transfers) t->startBytes = t->bytes();
        m_total.emplace(maxRate, m_clock.now(), 0);
    }
}

void TransferEngine::limitConnections(int connections) {
    m_connections = connections;
    applyLimits();
}

void TransferEngine::applyLimits() {
    if (!m_multi || m_connections <= 0) return;
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(m_connections));
    curl_multi_setopt(m_multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(m_connections));
}

uint64_t TransferEngine::totalBytes() const {
    uint64_t sum = m_retiredBytes;
    for (const auto& t : m_transfers) {
        const uint64_t now = t->bytes();
        sum += now > t->startBytes ? now - t->startBytes : 0;
    }
    return sum;
}

// How long `t` must wait for its own cap and the cap over the sum.
Clock::Duration TransferEngine::paceWait(const Transfer& t, Clock::TimePoint now) const {
    Clock::Duration wait = t.pacer.wait(now, t.bytes());
    if (m_total) wait = std::max(wait, m_total->wait(now, totalBytes()));
    return wait;
}

bool TransferEngine::turnIsOver(CURL* easy) {
    Transfer* t = find(easy);
    if (!t) return false;
    if (t->paused) return true;
    const auto now = m_clock.now();
    if (now - m_turnStart < kTurn && paceWait(*t, now) == Clock::Duration::zero()) return false;
    t->paused = true;
    return true;
}

void TransferEngine::excuse(CURL* easy) {
    Transfer* t = find(easy);
    if (t && t->dog) t->dog->excuse(m_clock.now(), t->bytes());
}

void TransferEngine::restartStall(CURL* easy, Clock::Duration stall) {
    Transfer* t = find(easy);
    if (!t) return;
    t->watch.stall = stall;
    if (t->dog) t->dog->restartStall(m_clock.now(), t->bytes(), stall);
}

// One turn of the library on every transfer; false when it could not take it.
bool TransferEngine::perform() {
    m_turnStart = m_clock.now();
    int running = 0;
    if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) {
        for (const auto& t : m_transfers) {
            if (!t->done) t->ended = Outcome{CURLE_FAILED_INIT, false, false, false, true};
            t->done = true;
        }
        return false;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &queued)) {
        Transfer* t = msg->msg == CURLMSG_DONE ? find(msg->easy_handle) : nullptr;
        if (!t || t->done) continue;
        t->done = true;
        t->ended = Outcome{msg->data.result};
    }
    return true;
}

std::optional<TransferEngine::Ended> TransferEngine::takeEnded() {
    for (const auto& t : m_transfers) {
        if (!t->ended) continue;
        Ended e{t->easy, *t->ended};
        t->ended.reset();
        return e;
    }
    return std::nullopt;
}

// Why the watch stops the transfer now, if it does.
std::optional<TransferEngine::Outcome> TransferEngine::watchOver(Transfer& t, Clock::TimePoint now) {
    if (!t.dog) {
        if (!t.watch.watchFrom()) return std::nullopt;
        t.dog.emplace(t.watch.stall, bool(t.watch.bytes), floorOf(t.watch), now, t.bytes());
    }
    switch (t.dog->judge(now, t.bytes(), t.watch.awaitingHeaders)) {
        case Watchdog::Verdict::Stalled:
            return Outcome{CURLE_OPERATION_TIMEDOUT, false, true};
        case Watchdog::Verdict::HeadersLate:
            return Outcome{CURLE_OPERATION_TIMEDOUT, false, false, true};
        case Watchdog::Verdict::Go:
            break;
    }
    if (t.dog->abortCheckDue(now) && t.watch.abortRequested && t.watch.abortRequested())
        return Outcome{CURLE_ABORTED_BY_CALLBACK, true};
    return std::nullopt;
}

// Lets the transfers that turnIsOver held go on where the rate cap allows, outside every callback
// (the held data is handed over again from here, in a new turn). True when one went on; `hold` is
// the shortest wait of those still held for the cap.
bool TransferEngine::holdOrResume(Clock::TimePoint now, Clock::Duration& hold) {
    bool resumed = false;
    for (const auto& t : m_transfers) {
        if (t->done || !t->paused) continue;
        if (const auto wait = paceWait(*t, now); wait > Clock::Duration::zero()) {
            // Held for the rate cap: the sender waits on the full socket meanwhile.
            if (t->dog) t->dog->excuse(now, t->bytes());
            hold = std::min(hold, wait);
            continue;
        }
        t->paused = false;
        m_turnStart = m_clock.now();
        resumed = true;
        if (const CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT); rc != CURLE_OK) {
            t->done = true;
            t->ended = Outcome{rc};  // the held data could not be taken (a write failed)
        }
    }
    return resumed;
}

// The wait on the sockets: the shortest any running transfer asks for.
int TransferEngine::pollMs(Clock::TimePoint now) const {
    Clock::Duration wait = Clock::Duration::max();
    for (const auto& t : m_transfers) {
        if (t->done) continue;
        Clock::Duration own =
            t->watch.quickStart && now - t->start < kStartPhase ? kQuickPoll : t->watch.longestPoll;
        // Just past the stall bound, so that the watch sees it (none: no bound to wake for).
        if (t->dog && t->dog->untilStall(now) != Clock::Duration::max())
            own = std::min(own, t->dog->untilStall(now) + std::chrono::milliseconds(1));
        wait = std::min(wait, own);
    }
    wait = std::clamp<Clock::Duration>(wait, kQuickPoll, kLongestPoll);
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

// Raises every running transfer's step after a turn of the library, and that of one that ended
// in it.
void TransferEngine::step() {
    if (!perform()) return;
    for (const auto& t : m_transfers) {
        if (t->watch.onStep && (!t->done || t->ended)) t->watch.onStep();
    }
}

std::optional<TransferEngine::Ended> TransferEngine::watchAll(Clock::TimePoint now) {
    for (const auto& t : m_transfers) {
        if (t->done) continue;
        if (auto stop = watchOver(*t, now)) return Ended{t->easy, *stop};
    }
    return std::nullopt;
}

// Until the next turn: none when a held transfer went on; a sleep when all are held for the rate
// cap (their sockets are not watched meanwhile); else a wait on the sockets.
void TransferEngine::wait(Clock::TimePoint now) {
    Clock::Duration hold = Clock::Duration::max();
    if (holdOrResume(now, hold)) return;
    if (std::all_of(m_transfers.begin(), m_transfers.end(),
                    [](const auto& t) { return t->done || t->paused; })) {
        m_clock.sleepFor(std::min<Clock::Duration>(hold, kPoll));
        return;
    }
    curl_multi_poll(m_multi.get(), nullptr, 0, pollMs(now), nullptr);
}

std::optional<TransferEngine::Ended> TransferEngine::run(const std::function<bool()>& until) {
    const auto running = [this] {
        return std::any_of(m_transfers.begin(), m_transfers.end(), [](const auto& t) { return !t->done; });
    };
    for (;;) {
        if (auto e = takeEnded()) return e;
        if ((until && until()) || !running()) return std::nullopt;
        step();
        if (auto e = takeEnded()) return e;
        if (until && until()) return std::nullopt;
        const auto now = m_clock.now();
        if (auto e = watchAll(now)) return e;
        wait(now);
    }
}

}  // namespace vutra::net
