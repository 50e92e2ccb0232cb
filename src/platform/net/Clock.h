#pragma once
// The time the transfer engine, its pacer and its watchdog go by, as an object handed in, so that
// tests can run them on a clock they move themselves.

#include <chrono>

namespace vutra::net {

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Waits `d` (a fake clock moves on by `d` instead).
    virtual void sleepFor(Duration d) = 0;
};

// The monotonic clock of the machine; one for the process.
Clock& steadyClock();

}  // namespace vutra::net
