// The one retry loop (what each verdict leads to, the waits it asks for, the retries it counts)
// and the "(after N retries)" note. The wait is a fake that records what it was asked, so nothing
// here sleeps.

#include "platform/net/Retry.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FakeClock.h"

namespace vutra::net {
namespace {

using namespace std::chrono_literals;

// Runs the loop over a script of attempts; each wait answers from `waits` (true: it ran to its
// end), and what the loop asked for is recorded.
struct ScriptedRun {
    ScriptedRun(std::vector<Attempt> scripted, std::vector<bool> waitEnds, int retryCount = 3)
        : script(std::move(scripted)), waits(std::move(waitEnds)), retries(retryCount) {}

    std::vector<Attempt> script;
    std::vector<bool> waits;
    int retries;
    bool startOverWorks = true;

    int attempts = 0, startOvers = 0;
    std::vector<std::chrono::milliseconds> delays;
    bool waitAskedAbortCheck = false;

    RetryEnd go() {
        RetryPlan plan;
        plan.retries = retries;
        plan.abortRequested = [] { return false; };
        plan.startOver = [this] {
            ++startOvers;
            return startOverWorks;
        };
        plan.wait = [this](std::chrono::milliseconds delay, const std::function<bool()>& abortRequested) {
            delays.push_back(delay);
            waitAskedAbortCheck = static_cast<bool>(abortRequested);
            return waits.at(delays.size() - 1);
        };
        return runAttempts([this] { return script.at(static_cast<size_t>(attempts++)); }, plan);
    }
};

constexpr Attempt kDone{Verdict::Done, {}};
constexpr Attempt kAgain{Verdict::Again, {}};
constexpr Attempt kStartOver{Verdict::StartOver, {}};
constexpr Attempt kAborted{Verdict::Aborted, {}};
constexpr Attempt kFailed{Verdict::Failed, {}};

struct LoopCase {
    const char* name;
    std::vector<Attempt> script;
    std::vector<bool> waits;
    int retries;
    Verdict end;
    int retried, attempts, waitsAsked;
};

TEST(RetryLoop, EachVerdictLeadsWhereItSays) {
    const LoopCase cases[] = {
        {"done at once", {kDone}, {}, 3, Verdict::Done, 0, 1, 0},
        {"again, then done", {kAgain, kAgain, kDone}, {true, true}, 3, Verdict::Done, 2, 3, 2},
        {"start over spends no retry and no wait", {kStartOver, kDone}, {}, 0, Verdict::Done, 0, 2, 0},
        {"aborted by the attempt", {kAgain, kAborted}, {true}, 3, Verdict::Aborted, 1, 2, 1},
        {"aborted during the back-off", {kAgain, kDone}, {false}, 3, Verdict::Aborted, 1, 1, 1},
        {"failed after a retry", {kAgain, kFailed}, {true}, 3, Verdict::Failed, 1, 2, 1},
        {"again past the retries", {kAgain, kAgain, kAgain}, {true, true}, 2, Verdict::Again, 2, 3, 2},
        {"no retries at all", {kAgain}, {}, 0, Verdict::Again, 0, 1, 0},
        {"negative retries are none", {kAgain}, {}, -1, Verdict::Again, 0, 1, 0},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRun run{c.script, c.waits, c.retries};
        const RetryEnd end = run.go();
        EXPECT_EQ(end.verdict, c.end);
        EXPECT_EQ(end.retried, c.retried);
        EXPECT_EQ(run.attempts, c.attempts);
        EXPECT_EQ(static_cast<int>(run.delays.size()), c.waitsAsked);
        if (!run.delays.empty()) {
            EXPECT_TRUE(run.waitAskedAbortCheck);
        }
    }
}

TEST(RetryLoop, WaitsGrowAndHonourRetryAfter) {
    ScriptedRun run{{kAgain, kAgain, Attempt{Verdict::Again, 7s}, kDone}, {true, true, true}};
    EXPECT_EQ(run.go().verdict, Verdict::Done);
    ASSERT_EQ(run.delays.size(), 3u);
    // 1 s and 2 s, each within a quarter either way; then the server's word exactly.
    EXPECT_GE(run.delays[0], 750ms);
    EXPECT_LE(run.delays[0], 1250ms);
    EXPECT_GE(run.delays[1], 1500ms);
    EXPECT_LE(run.delays[1], 2500ms);
    EXPECT_EQ(run.delays[2], 7s);
}

TEST(RetryLoop, StartOverThatCannotEndsThere) {
    ScriptedRun run{{kAgain, kStartOver, kDone}, {true}};
    run.startOverWorks = false;
    const RetryEnd end = run.go();
    EXPECT_EQ(end.verdict, Verdict::StartOver);
    EXPECT_EQ(end.retried, 1);
    EXPECT_EQ(run.attempts, 2);
    EXPECT_EQ(run.startOvers, 1);
}

TEST(RetryLoop, NoteSaysHowManyRetries) {
    EXPECT_EQ(retriesNote(0), "");
    EXPECT_EQ(retriesNote(1), " (after 1 retry)");
    EXPECT_EQ(retriesNote(2), " (after 2 retries)");
    EXPECT_EQ(retriesNote(12), " (after 12 retries)");
    // What a failure reads like after the loop ran out of retries.
    ScriptedRun run{{kAgain, kAgain, kAgain, kAgain}, {true, true, true}};
    const RetryEnd end = run.go();
    EXPECT_EQ("HTTP 503 Service Unavailable" + retriesNote(end.retried),
              "HTTP 503 Service Unavailable (after 3 retries)");
}

using test::FakeClock;

// The loop with a busy budget, waiting on a clock that only moves when it sleeps; what was shown
// of each wait is recorded.
struct BudgetRun {
    explicit BudgetRun(std::chrono::seconds total) : budget(total) {}

    FakeClock clock;
    BusyBudget budget;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::string> notes;
    int attempts = 0;
    std::function<bool()> stopWhen = [] { return false; };

    RetryEnd go(const std::vector<Attempt>& script, int retries, WaitWording wording = WaitWording::Retry) {
        RetryPlan plan;
        plan.retries = retries;
        plan.clock = &clock;
        plan.busy = &budget;
        plan.wording = wording;
        plan.abortRequested = [this] { return stopWhen(); };
        plan.wait = [this](std::chrono::milliseconds delay, const std::function<bool()>& stop) {
            delays.push_back(delay);
            return waitUnlessAborted(delay, stop, clock);
        };
        plan.showWait = [this](const std::string& note) {
            if (notes.empty() || notes.back() != note) notes.push_back(note);
        };
        return runAttempts([&] { return script.at(static_cast<size_t>(attempts++)); }, plan);
    }
};

constexpr Attempt kBusy{Verdict::Again, {}, true};

TEST(BusyBudget, BusyAnswersWaitOnTheBudgetAndSpendNoRetry) {
    // Always busy, no retries at all: 1, 2 and 4 s (each within a quarter), then what is left of
    // 10 s, then the budget is spent and the next busy answer fails at once.
    BudgetRun always(std::chrono::seconds(10));
    const RetryEnd end = always.go(std::vector<Attempt>(20, kBusy), 0);
    EXPECT_EQ(end.verdict, Verdict::Again);
    EXPECT_EQ(end.retried, 0);
    ASSERT_EQ(always.delays.size(), 4u);
    EXPECT_GE(always.delays[2], 3000ms);
    EXPECT_LE(always.delays[2], 5000ms);
    std::chrono::milliseconds total{};
    for (const auto d : always.delays) total += d;
    EXPECT_EQ(total, 10s);
    EXPECT_EQ(always.attempts, 5);
    EXPECT_EQ(always.budget.left(), 0ms);

    // Busy and other passing failures mixed: only the others spend retries.
    BudgetRun mixed(std::chrono::seconds(600));
    EXPECT_EQ(mixed.go({kBusy, kAgain, kBusy, kBusy, kDone}, 1).verdict, Verdict::Done);
    EXPECT_EQ(mixed.attempts, 5);

    // A budget of 0 is none: a busy answer spends retries like any other.
    BudgetRun none(std::chrono::seconds(0));
    const RetryEnd spent = none.go({kBusy, kBusy, kBusy}, 2);
    EXPECT_EQ(spent.verdict, Verdict::Again);
    EXPECT_EQ(spent.retried, 2);

    // The server's Retry-After, cut to what is left.
    BudgetRun after(std::chrono::seconds(3));
    after.go({Attempt{Verdict::Again, 5s, true}, kDone}, 0);
    EXPECT_EQ(after.delays, (std::vector<std::chrono::milliseconds>{3s}));
}

TEST(BusyBudget, AStopEndsTheWaitAndOnlyTheTimeWaitedIsSpent) {
    BudgetRun run(std::chrono::seconds(600));
    const auto start = run.clock.now();
    run.stopWhen = [&] { return run.clock.now() - start >= 500ms; };
    const RetryEnd end = run.go({Attempt{Verdict::Again, 30s, true}, kDone}, 3);
    EXPECT_EQ(end.verdict, Verdict::Aborted);
    EXPECT_EQ(run.attempts, 1);
    EXPECT_EQ(run.budget.left(), 599500ms);
    // The wait that was shown is taken down.
    EXPECT_EQ(run.notes.back(), "");
}

TEST(BusyBudget, WaitsThatOverlapAreCountedOnce) {
    BusyBudget budget(std::chrono::seconds(60));
    const Clock::TimePoint t0{std::chrono::hours(1)};
    budget.spend(t0, t0 + 10s);
    budget.spend(t0 + 4s, t0 + 12s);  // 2 s past the first
    budget.spend(t0 + 5s, t0 + 8s);   // inside both
    budget.spend(t0 + 20s, t0 + 21s);
    EXPECT_EQ(budget.left(), 47s);
}

// Each wait tells its reason and its seconds as they go down, then ends with an empty text.
TEST(BusyBudget, WaitsAreShownCountingDown) {
    BudgetRun busy(std::chrono::seconds(600));
    busy.go({Attempt{Verdict::Again, 2s, true}, kDone}, 3);
    EXPECT_EQ(busy.notes, (std::vector<std::string>{"server busy, asking again in 2 s",
                                                    "server busy, asking again in 1 s", ""}));
    BudgetRun retry(std::chrono::seconds(600));
    retry.go({kAgain, Attempt{Verdict::Again, 1s}, kDone}, 3);
    EXPECT_EQ(retry.notes.at(retry.notes.size() - 2), "retrying in 1 s (2 of 3)");
    BudgetRun away(std::chrono::seconds(600));
    away.go({Attempt{Verdict::Again, 1s}, kDone}, 3, WaitWording::Unreachable);
    EXPECT_EQ(away.notes, (std::vector<std::string>{"update server not reachable, trying again in 1 s", ""}));
}

}  // namespace
}  // namespace vutra::net
