#pragma once
// A clock that moves only when it is told to or slept on, so that bounds of seconds are checked to
// the millisecond without waiting.

#include <chrono>

#include "platform/net/Clock.h"

namespace vutra::test {

class FakeClock final : public net::Clock {
  public:
    // Where every fake clock starts: an hour in, so that a time before it is still a time.
    static constexpr TimePoint kStart{std::chrono::hours(1)};

    TimePoint now() override { return m_now; }
    void sleepFor(Duration d) override { m_now += d; }
    void advance(Duration d) { m_now += d; }

  private:
    TimePoint m_now{kStart};
};

}  // namespace vutra::test
