#include "platform/net/TransferLoop.h"

#include <algorithm>
#include <utility>

#include "platform/net/Retry.h"

namespace vutra::net {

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

TransferLoop::TransferLoop(Clock& clock) : m_clock(clock), m_engine(clock) {}

void TransferLoop::closeConnections() {
    m_engine.closeConnections();
}

bool TransferLoop::turnIsOver() {
    return m_running && m_engine.turnIsOver(m_running);
}

TransferLoop::Outcome TransferLoop::run(CURL* easy, const Watch& watch) {
    Outcome out;
    if (!m_engine.usable()) {
        out.code = CURLE_OUT_OF_MEMORY;
        return out;
    }
    TransferEngine::Watch w;
    w.onStep = watch.onStep;
    w.abortRequested = watch.abortRequested;
    w.stall = std::chrono::seconds(std::max(watch.stallSeconds, 0));
    if (const uint64_t* seen = watch.bytesSeen) w.bytes = [seen] { return *seen; };
    w.maxRate = watch.maxRate;
    w.floorCap = watch.floorCap;
    w.awaitingHeaders = watch.awaitingHeaders;
    if (m_engine.add(easy, std::move(w)) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        return out;
    }
    m_running = easy;
    if (const auto ended = runUntilEnded(easy, {})) out = ended->outcome;
    m_running = nullptr;
    m_engine.remove(easy);
    return out;
}

void TransferLoop::setOthersEnded(std::function<void(const TransferEngine::Ended&)> ended) {
    m_othersEnded = std::move(ended);
}

void TransferLoop::drive(const std::function<bool()>& until) {
    if (m_engine.usable()) runUntilEnded(nullptr, until);
}

bool TransferLoop::driveUnlessAborted(const std::function<bool()>& until,
                                      const std::function<bool()>& abortRequested) {
    bool stopped = false;
    auto lastCheck = m_clock.now();
    drive([&] {
        if (until()) return true;
        const auto now = m_clock.now();
        if (now - lastCheck < kAbortRhythm) return false;
        lastCheck = now;
        stopped = abortRequested && abortRequested();
        return stopped;
    });
    return !stopped;
}

bool TransferLoop::waitDriving(std::chrono::milliseconds delay, const std::function<bool()>& abortRequested,
                               const std::function<bool()>& othersRunning) {
    const auto end = m_clock.now() + delay;
    for (auto now = m_clock.now(); now < end; now = m_clock.now()) {
        if (!othersRunning()) {
            return waitUnlessAborted(std::chrono::duration_cast<std::chrono::milliseconds>(end - now),
                                     abortRequested, m_clock);
        }
        if (!driveUnlessAborted([&] { return m_clock.now() >= end || !othersRunning(); }, abortRequested))
            return false;
    }
    return true;
}

std::optional<TransferEngine::Ended> TransferLoop::runUntilEnded(CURL* easy,
                                                                 const std::function<bool()>& until) {
    for (;;) {
        auto ended = m_engine.run(until);
        if (!ended || ended->easy == easy) return ended;
        if (m_othersEnded) {
            m_othersEnded(*ended);
        } else {
            m_engine.remove(ended->easy);
        }
    }
}

void TransferLoop::shareAmong(int connections, uint64_t maxRate) {
    if (connections <= 1) return;
    m_engine.limitConnections(connections);
    m_engine.setTotalRate(maxRate);
}

void TransferLoop::driveDuringWaits(RetryPlan& plan, int connections, std::function<bool()> othersRunning) {
    if (connections <= 1) return;
    plan.wait = [this, others = std::move(othersRunning)](std::chrono::milliseconds delay,
                                                          const std::function<bool()>& stop) {
        return waitDriving(delay, stop, others);
    };
}

}  // namespace vutra::net
