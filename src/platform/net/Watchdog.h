#pragma once
// The time bounds libcurl lacks, judged on the time passed in: a transfer that moves no byte for
// the stall time, one that trickles under the rate floor, an answer whose header block does not
// end, and the rhythm of the caller's abort check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/Clock.h"

namespace vutra::net {

// The header block of an answer must be complete this long after its request began: the library
// has no such bound, and a server sending a line now and then would hold the transfer for ever.
constexpr std::chrono::seconds kHeaderLimit{60};
// The limit in force: kHeaderLimit, unless a test lowered it (a wait of a minute would make every
// run of the suite a minute longer).
std::chrono::steady_clock::duration headerLimit();
void setHeaderLimitForTests(std::chrono::steady_clock::duration limit);
// The limit in force as texts write it: "60 s".
std::string headerLimitText();

// A transfer whose receive rate over the last 5 x stall_seconds stays under this (or under the
// rate cap when that is lower) fails as a stall: a byte now and then is no transfer.
constexpr uint64_t kRateFloorBytesPerSecond = 1024;
constexpr int kRateWindowStalls = 5;

// How often the caller's abort check runs while a transfer is under way.
constexpr std::chrono::milliseconds kAbortRhythm{20};
// What a failure says when the caller's abort check stopped it.
constexpr const char* kAbortedText = "aborted";

// Judges the rate of a byte count over a sliding window, from samples taken as it is looked at.
class RateFloor {
  public:
    // `window` zero: never too slow. `maxRate` > 0 lowers the floor to it.
    RateFloor(std::chrono::seconds window, uint64_t maxRate);
    // The count was held back on purpose until now: the window starts again.
    void excuse(Clock::TimePoint now, uint64_t count);
    // True when over a whole window up to now fewer bytes came than the floor asks.
    bool tooSlow(Clock::TimePoint now, uint64_t count);

  private:
    Clock::Duration m_window, m_spacing;
    uint64_t m_floor;
    struct Sample {
        Clock::TimePoint at;
        uint64_t count;
    };
    std::vector<Sample> m_samples;  // oldest first; the first one is the window's anchor
};

// One transfer's bounds, from `start` on.
class Watchdog {
  public:
    enum class Verdict {
        Go,
        Stalled,      // no byte for the stall time, or too few for the rate floor
        HeadersLate,  // the header block took longer than its limit
    };
    // `stall` zero: no stall bound. `judgeRate`: the count is a real byte count, so the rate floor
    // over kRateWindowStalls x `stall` applies (lowered to `maxRate` when that is lower).
    Watchdog(Clock::Duration stall, bool judgeRate, uint64_t maxRate, Clock::TimePoint start, uint64_t bytes,
             Clock::Duration headerBound = headerLimit());

    // Whether the transfer may go on at `now`, having moved `bytes` in all. `awaitingHeaders`
    // (asked only once the header limit has passed) is true while the header block is not complete.
    Verdict judge(Clock::TimePoint now, uint64_t bytes, const std::function<bool()>& awaitingHeaders = {});
    // The transfer was held back on purpose until now: that is no stall and no trickle.
    void excuse(Clock::TimePoint now, uint64_t bytes);
    // A caller begins waiting again (a new read): the stall time counts from `now`.
    void restartStall(Clock::TimePoint now, uint64_t bytes, Clock::Duration stall);
    // True about every kAbortRhythm: time to ask the caller whether to stop.
    bool abortCheckDue(Clock::TimePoint now);
    // How long from `now` until the stall bound would be reached; the maximum when there is none.
    Clock::Duration untilStall(Clock::TimePoint now) const;

  private:
    Clock::Duration m_stall, m_headerBound;
    Clock::TimePoint m_start, m_lastCheck, m_lastMove;
    uint64_t m_lastBytes;
    RateFloor m_floor;
};

}  // namespace vutra::net
