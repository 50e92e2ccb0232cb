// The one retry loop (what each verdict leads to, the waits it asks for, the retries it counts),
// the "(after N retries)" note, and which failures count as passing. The wait is a fake that
// records what it was asked, so nothing here sleeps.

#include "platform/net/Retry.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/Transient.h"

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

// Which failures say "not now": each passing one, and the neighbours that do not.
TEST(Transient, PassingFailuresOnly) {
    for (const CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_SEND_ERROR,
                                CURLE_GOT_NOTHING, CURLE_OPERATION_TIMEDOUT})
        EXPECT_TRUE(isTransientCode(code)) << code;
    for (const CURLcode code :
         {CURLE_OK, CURLE_COULDNT_RESOLVE_HOST, CURLE_LOGIN_DENIED, CURLE_WRITE_ERROR,
          CURLE_ABORTED_BY_CALLBACK, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CONNECT_ERROR,
          CURLE_REMOTE_FILE_NOT_FOUND, CURLE_TOO_MANY_REDIRECTS})
        EXPECT_FALSE(isTransientCode(code)) << code;

    for (const long status : {408L, 429L, 500L, 502L, 503L, 504L})
        EXPECT_TRUE(isTransientStatus(status)) << status;
    for (const long status : {0L, 200L, 206L, 404L, 407L, 409L, 416L, 428L, 430L, 501L, 505L, 511L})
        EXPECT_FALSE(isTransientStatus(status)) << status;

    for (const long reply : {421L, 425L, 426L, 450L, 451L}) EXPECT_TRUE(isTransientReply(reply)) << reply;
    for (const long reply : {0L, 226L, 420L, 452L, 500L, 530L, 550L, 553L})
        EXPECT_FALSE(isTransientReply(reply)) << reply;
}

}  // namespace
}  // namespace vutra::net
