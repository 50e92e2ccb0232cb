#include "platform/net/Pacer.h"

#include <algorithm>

namespace vutra::net {

Pacer::Pacer(uint64_t maxRate, Clock::TimePoint start, uint64_t bytes)
    : m_maxRate(maxRate), m_startBytes(bytes), m_start(start) {}

Clock::Duration Pacer::wait(Clock::TimePoint now, uint64_t bytes) const {
    using namespace std::chrono;
    if (m_maxRate == 0 || bytes <= m_startBytes) return Clock::Duration::zero();
    const uint64_t slack = std::max<uint64_t>(m_maxRate / 20, 1);
    const uint64_t ahead = bytes - m_startBytes;
    if (ahead <= slack) return Clock::Duration::zero();
    const auto due = m_start + duration_cast<Clock::Duration>(duration<double>(
                                   static_cast<double>(ahead - slack) / static_cast<double>(m_maxRate)));
    return due > now ? due - now : Clock::Duration::zero();
}

}  // namespace vutra::net
