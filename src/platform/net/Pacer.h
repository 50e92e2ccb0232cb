#pragma once
// The rate cap, as arithmetic on a byte count and the time passed in: whoever holds the data (the
// transfer engine, the URL download's reader) asks how long it must wait before taking more.

#include <cstdint>

#include "platform/net/Clock.h"

namespace vutra::net {

class Pacer {
  public:
    // `maxRate` bytes a second at most (0: no cap), counted from `bytes` at `start`.
    Pacer(uint64_t maxRate, Clock::TimePoint start, uint64_t bytes);
    // How long a count of `bytes` must wait at `now` to keep to the cap; zero when it may come now.
    // A twentieth of a second's worth may come at once: the data arrives in pieces, not bytes.
    Clock::Duration wait(Clock::TimePoint now, uint64_t bytes) const;
    uint64_t maxRate() const { return m_maxRate; }

  private:
    uint64_t m_maxRate, m_startBytes;
    Clock::TimePoint m_start;
};

}  // namespace vutra::net
