#include "platform/net/Watchdog.h"

#include <algorithm>

namespace vutra::net {

namespace {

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
      m_spacing(std::max<Clock::Duration>(window / 20, std::chrono::milliseconds(50))),
      m_floor(maxRate > 0 ? std::min(maxRate, kRateFloorBytesPerSecond) : kRateFloorBytesPerSecond) {}

void RateFloor::excuse(Clock::TimePoint now, uint64_t count) {
    m_samples.assign(1, Sample{now, count});
}

bool RateFloor::tooSlow(Clock::TimePoint now, uint64_t count) {
    if (m_window == Clock::Duration::zero()) return false;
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

Watchdog::Watchdog(Clock::Duration stall, bool judgeRate, uint64_t maxRate, Clock::TimePoint start,
                   uint64_t bytes, Clock::Duration headerBound)
    : m_stall(stall),
      m_headerBound(headerBound),
      m_start(start),
      m_lastCheck(start),
      m_lastMove(start),
      m_lastBytes(bytes),
      m_floor(judgeRate ? std::chrono::duration_cast<std::chrono::seconds>(stall * kRateWindowStalls)
                        : std::chrono::seconds::zero(),
              maxRate) {}

Watchdog::Verdict Watchdog::judge(Clock::TimePoint now, uint64_t bytes,
                                  const std::function<bool()>& awaitingHeaders) {
    if (bytes != m_lastBytes) {
        m_lastBytes = bytes;
        m_lastMove = now;
    } else if (m_stall > Clock::Duration::zero() && now - m_lastMove >= m_stall) {
        return Verdict::Stalled;
    }
    if (m_floor.tooSlow(now, bytes)) return Verdict::Stalled;
    if (awaitingHeaders && now - m_start >= m_headerBound && awaitingHeaders()) return Verdict::HeadersLate;
    return Verdict::Go;
}

void Watchdog::excuse(Clock::TimePoint now, uint64_t bytes) {
    m_lastBytes = bytes;
    m_lastMove = now;
    m_floor.excuse(now, bytes);
}

void Watchdog::restartStall(Clock::TimePoint now, uint64_t bytes, Clock::Duration stall) {
    m_stall = stall;
    m_lastBytes = bytes;
    m_lastMove = now;
}

bool Watchdog::abortCheckDue(Clock::TimePoint now) {
    if (now - m_lastCheck < kAbortRhythm) return false;
    m_lastCheck = now;
    return true;
}

Clock::Duration Watchdog::untilStall(Clock::TimePoint now) const {
    if (m_stall <= Clock::Duration::zero()) return Clock::Duration::max();
    const auto left = m_lastMove + m_stall - now;
    return left > Clock::Duration::zero() ? left : Clock::Duration::zero();
}

}  // namespace vutra::net
