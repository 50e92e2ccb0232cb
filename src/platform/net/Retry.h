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
    bool busy = false;  // an Again because the server said it is busy: waits on the busy budget
};

// The job's one allowance of time spent waiting for servers that said they were busy. Waits that
// overlap are counted once.
class BusyBudget {
  public:
    explicit BusyBudget(std::chrono::seconds total = std::chrono::seconds(600)) : m_total(total) {}
    void setTotal(std::chrono::seconds total) { m_total = total; }
    // No budget at all: busy answers are not waited for on it.
    bool enabled() const { return m_total.count() > 0; }
    // What may still be waited; zero once spent.
    std::chrono::milliseconds left() const;
    // A wait from `from` to `to`: what of it lies past the waits counted before is spent.
    void spend(Clock::TimePoint from, Clock::TimePoint to);

  private:
    std::chrono::milliseconds m_total;
    Clock::Duration m_spent{};
    std::optional<Clock::TimePoint> m_coveredUntil;
};

// How a wait before another try is told to whoever watches.
enum class WaitWording {
    Retry,        // "retrying in 4 s (2 of 3)"
    Unreachable,  // "update server not reachable, trying again in 4 s"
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
    // What the wait goes by, for the busy budget and the seconds shown; the one `wait` uses.
    Clock* clock = &steadyClock();
    // Busy answers wait on this instead of spending retries, while it is enabled and not spent;
    // none: a busy answer is an Again like any other.
    BusyBudget* busy = nullptr;
    // Told the wait as it begins and each time its whole seconds go down ("server busy, asking
    // again in 12 s"), and an empty text when it ends; none: nobody is told.
    std::function<void(const std::string&)> showWait;
    WaitWording wording = WaitWording::Retry;  // of waits that spend a retry
};

struct RetryEnd {
    // Done, Failed, Aborted (by the attempt or during a wait), Again (the retries ran out), or
    // StartOver (the plan's startOver said no).
    Verdict verdict = Verdict::Done;
    int retried = 0;  // the retries spent (a start over is none)
};

// Runs `attempt` until it is done, fails, is aborted, or fails for a passing reason with no retry
// left; after such a failure it waits retryDelay (the attempt's Retry-After honoured) first. A
// busy answer with the plan's budget enabled spends no retry: it waits the back-off of its own
// count (cut to what is left of the budget), and fails at once when the budget is spent.
RetryEnd runAttempts(const std::function<Attempt()>& attempt, const RetryPlan& plan);

// What a failure after retries adds to its text: " (after 1 retry)", " (after 3 retries)"; empty
// after none.
std::string retriesNote(int retried);

// The text of a wait with `seconds` left: "retrying in 4 s (2 of 3)" (retry 2 of 3),
// "update server not reachable, trying again in 4 s", "server busy, asking again in 12 s".
std::string waitText(bool busy, WaitWording wording, long long seconds, int retry, int retries);

}  // namespace vutra::net
