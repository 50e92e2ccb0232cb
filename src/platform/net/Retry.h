#pragma once
// How a download that failed for a passing reason is tried again: what one attempt came to, the
// wait before the next, the one loop every retrying transfer runs on, and the note a failure
// after retries carries.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/Clock.h"

namespace vutra::net {

// The wait before retry number `retryNumber` (1 for the first): 1 s, 2 s, 4 s ... capped at 30 s,
// each varied at random by up to a quarter either way, so that clients cut off together do not
// all come back together. A server's Retry-After (seconds, > 0) is honoured instead, up to 60 s.
std::chrono::milliseconds retryDelay(int retryNumber, std::optional<std::chrono::seconds> retryAfter = {});

// Waits `delay`, asking `abortRequested` (when given) at once and then about every 20 ms: true
// when the time has passed, false as soon as it says stop. The time is `clock`'s.
bool waitUnlessAborted(std::chrono::milliseconds delay, const std::function<bool()>& abortRequested,
                       Clock& clock = steadyClock());

// What an attempt came to.
enum class Verdict {
    Done,       // the whole of it arrived
    Again,      // a failure that may pass: worth another try after a wait
    StartOver,  // the data kept is not the server's any more: ask again for all of it, at once
    Aborted,    // the caller stopped it
    Failed,     // no try will do better
};

struct Attempt {
    Verdict verdict = Verdict::Done;
    std::optional<std::chrono::seconds> retryAfter;  // the server's word on when to come back
};

struct RetryPlan {
    int retries = 0;                       // tries after the first, at most
    std::function<bool()> abortRequested;  // asked during each wait
    // Before the attempt after a StartOver (none: nothing to do); false ends the loop there.
    std::function<bool()> startOver;
    // The wait between tries: true when it ran to its end. Tests put in one that does not sleep.
    std::function<bool(std::chrono::milliseconds, const std::function<bool()>&)> wait =
        [](std::chrono::milliseconds delay, const std::function<bool()>& stop) {
            return waitUnlessAborted(delay, stop);
        };
};

struct RetryEnd {
    // Done, Failed, Aborted (by the attempt or during a wait), Again (the retries ran out), or
    // StartOver (the plan's startOver said no).
    Verdict verdict = Verdict::Done;
    int retried = 0;  // the retries spent (a start over is none)
};

// Runs `attempt` until it is done, fails, is aborted, or fails for a passing reason with no retry
// left; after such a failure it waits retryDelay (the attempt's Retry-After honoured) first.
RetryEnd runAttempts(const std::function<Attempt()>& attempt, const RetryPlan& plan);

// What a failure after retries adds to its text: " (after 1 retry)", " (after 3 retries)"; empty
// after none.
std::string retriesNote(int retried);

}  // namespace vutra::net
