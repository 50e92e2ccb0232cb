#include "platform/net/Retry.h"

#include <algorithm>
#include <random>

#include "platform/net/Watchdog.h"

namespace vutra::net {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kLongestDelay{30000};
constexpr std::chrono::seconds kLongestRetryAfter{60};

}  // namespace

std::chrono::milliseconds retryDelay(int retryNumber, std::optional<std::chrono::seconds> retryAfter) {
    if (retryAfter && retryAfter->count() > 0) return std::min(*retryAfter, kLongestRetryAfter);
    const int doublings = std::clamp(retryNumber, 1, 16) - 1;
    const auto base = std::min(kFirstDelay * (int64_t{1} << doublings), kLongestDelay);
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int64_t> spread(-base.count() / 4, base.count() / 4);
    return base + std::chrono::milliseconds(spread(random));
}

bool waitUnlessAborted(std::chrono::milliseconds delay, const std::function<bool()>& abortRequested,
                       Clock& clock) {
    const auto until = clock.now() + delay;
    for (;;) {
        if (abortRequested && abortRequested()) return false;
        const auto now = clock.now();
        if (now >= until) return true;
        clock.sleepFor(std::min<Clock::Duration>(until - now, kAbortRhythm));
    }
}

RetryEnd runAttempts(const std::function<Attempt()>& attempt, const RetryPlan& plan) {
    for (int retried = 0;;) {
        const Attempt tried = attempt();
        switch (tried.verdict) {
            case Verdict::Done:
            case Verdict::Aborted:
            case Verdict::Failed:
                return {tried.verdict, retried};
            case Verdict::StartOver:
                // No failure of the line, so no retry spent and no wait.
                if (plan.startOver && !plan.startOver()) return {Verdict::StartOver, retried};
                continue;
            case Verdict::Again:
                break;
        }
        if (retried >= plan.retries) return {Verdict::Again, retried};
        ++retried;
        if (!plan.wait(retryDelay(retried, tried.retryAfter), plan.abortRequested))
            return {Verdict::Aborted, retried};
    }
}

std::string retriesNote(int retried) {
    if (retried <= 0) return {};
    return retried == 1 ? " (after 1 retry)" : " (after " + std::to_string(retried) + " retries)";
}

}  // namespace vutra::net
