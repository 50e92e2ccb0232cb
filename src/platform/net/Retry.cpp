#include "platform/net/Retry.h"

#include <algorithm>
#include <random>

#include "platform/fs/Meter.h"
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

std::chrono::milliseconds BusyBudget::left() const {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(m_spent);
    return spent >= m_total ? std::chrono::milliseconds(0) : m_total - spent;
}

void BusyBudget::spend(Clock::TimePoint from, Clock::TimePoint to) {
    if (m_coveredUntil) from = std::max(from, *m_coveredUntil);
    if (to > from) m_spent += to - from;
    m_coveredUntil = m_coveredUntil ? std::max(*m_coveredUntil, to) : to;
}

std::string waitText(bool busy, WaitWording wording, long long seconds, int retry, int retries) {
    const std::string in = std::to_string(seconds) + " s";
    if (busy) return "server busy, asking again in " + in;
    if (wording == WaitWording::Unreachable) return "update server not reachable, trying again in " + in;
    return "retrying in " + in + " (" + std::to_string(retry) + " of " + std::to_string(retries) + ")";
}

namespace {

// The plan's wait of `delay`, told to the plan's watcher as its seconds go down; a busy wait is
// spent from the budget as it passes.
bool waitTold(const RetryPlan& plan, std::chrono::milliseconds delay, bool busy, int retry) {
    Clock& clock = *plan.clock;
    const auto from = clock.now();
    const auto until = from + delay;
    long long shown = -1;
    const std::function<bool()> stop = [&] {
        if (plan.showWait) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock.now());
            // Whole seconds rounded up, and never 0 while the wait goes on.
            const long long seconds = std::max<long long>(1, (left.count() + 999) / 1000);
            if (seconds != shown) {
                shown = seconds;
                plan.showWait(waitText(busy, plan.wording, seconds, retry, plan.retries));
            }
        }
        return plan.abortRequested && plan.abortRequested();
    };
    const bool ended = plan.wait(delay, stop);
    if (busy) plan.busy->spend(from, clock.now());
    if (plan.showWait) plan.showWait({});
    fs::meterResume();
    return ended;
}

}  // namespace

RetryEnd runAttempts(const std::function<Attempt()>& attempt, const RetryPlan& plan) {
    int busyWaits = 0;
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
        const bool busy = tried.busy && plan.busy && plan.busy->enabled();
        std::chrono::milliseconds delay{};
        if (busy) {
            // Once the budget is spent, a busy server is not waited for again.
            const auto left = plan.busy->left();
            if (left.count() <= 0) return {Verdict::Again, retried};
            delay = std::min(retryDelay(++busyWaits, tried.retryAfter), left);
        } else {
            if (retried >= plan.retries) return {Verdict::Again, retried};
            delay = retryDelay(++retried, tried.retryAfter);
        }
        if (!waitTold(plan, delay, busy, retried)) return {Verdict::Aborted, retried};
    }
}

std::string retriesNote(int retried) {
    if (retried <= 0) return {};
    return retried == 1 ? " (after 1 retry)" : " (after " + std::to_string(retried) + " retries)";
}

}  // namespace vutra::net
