// The watchdog judged on times the test hands in, so that bounds of seconds and a minute are
// checked to the millisecond without waiting: the stall time, the rate floor, the header limit and
// the rhythm of the abort check.

#include "platform/net/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/Clock.h"

namespace net = vutra::net;
using namespace std::chrono_literals;
using Verdict = net::Watchdog::Verdict;

namespace {

const net::Clock::TimePoint kStart{std::chrono::hours(1)};

net::Watchdog dogFor(std::chrono::milliseconds stall, uint64_t maxRate = 0,
                     net::Clock::Duration headerBound = net::kHeaderLimit) {
    return net::Watchdog(stall, true, maxRate, kStart, 0, headerBound);
}

}  // namespace

// The stall time counts from the last byte: a move resets it, and it fires at the exact bound.
TEST(WatchdogTest, StallsExactlyTheStallTimeAfterTheLastByte) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stall;
        std::vector<std::pair<std::chrono::milliseconds, uint64_t>> moves;  // when, bytes by then
        std::chrono::milliseconds stallsAt;
    };
    const Case cases[] = {
        {"no byte at all", 2000ms, {}, 2000ms},
        {"one byte resets", 2000ms, {{1500ms, 10}}, 3500ms},
        {"bytes keep resetting", 1000ms, {{900ms, 1}, {1800ms, 2}, {2700ms, 3}}, 3700ms},
        {"a stall of a minute", 60000ms, {{59999ms, 1}}, 119999ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dog = dogFor(c.stall);
        uint64_t bytes = 0;
        size_t next = 0;
        // Looked at every millisecond, as often as the engine's quickest poll.
        for (auto t = 1ms; t < c.stallsAt; t += 1ms) {
            if (next < c.moves.size() && c.moves[next].first == t) bytes = c.moves[next++].second;
            ASSERT_EQ(dog.judge(kStart + t, bytes), Verdict::Go) << t.count() << " ms";
        }
        EXPECT_EQ(dog.judge(kStart + c.stallsAt, bytes), Verdict::Stalled);
    }
}

TEST(WatchdogTest, WithoutAStallTimeNothingStalls) {
    net::Watchdog dog(net::Clock::Duration::zero(), false, 0, kStart, 0);
    EXPECT_EQ(dog.judge(kStart + 24h, 0), Verdict::Go);
}

// Bytes that keep coming, but fewer than the floor (1 KiB/s, or the rate cap when lower) over a
// window of 5 x the stall time, are a stall; the first judgement comes when the window is full.
TEST(WatchdogTest, RateFloorOverFiveStallTimes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stall;
        uint64_t bytesPerSecond, maxRate;
        std::optional<std::chrono::milliseconds> stallsAt;
    };
    const Case cases[] = {
        {"a trickle under the floor", 1000ms, 1000, 0, 5000ms},
        {"the window is five stall times", 3000ms, 1000, 0, 15000ms},
        {"just over the floor", 1000ms, 1100, 0, std::nullopt},
        {"a cap under the floor lowers it", 1000ms, 600, 500, std::nullopt},
        {"under a lowered floor", 1000ms, 400, 500, 5000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dog = dogFor(c.stall, c.maxRate);
        std::optional<std::chrono::milliseconds> stalled;
        for (auto t = 0ms; t <= 60000ms && !stalled; t += 100ms) {
            const uint64_t bytes = c.bytesPerSecond * static_cast<uint64_t>(t.count()) / 1000;
            if (dog.judge(kStart + t, bytes) == Verdict::Stalled) stalled = t;
        }
        EXPECT_EQ(stalled, c.stallsAt);
    }
}

// Data held back for the rate cap is no stall and no trickle: the bounds count from the last excuse.
TEST(WatchdogTest, AnExcuseWhilePacedRestartsTheStallAndTheRateWindow) {
    auto dog = dogFor(1000ms);
    // Paced for ten seconds: no byte comes, and the engine excuses the hold at every look.
    for (auto t = 0ms; t <= 10000ms; t += 20ms) {
        ASSERT_EQ(dog.judge(kStart + t, 100), Verdict::Go) << t.count() << " ms";
        dog.excuse(kStart + t, 100);
    }
    EXPECT_EQ(dog.judge(kStart + 10999ms, 100), Verdict::Go);
    EXPECT_EQ(dog.judge(kStart + 11000ms, 100), Verdict::Stalled);

    // The rate window too: a trickle right after the pacing is judged over a whole window from it.
    auto floorDog = dogFor(1000ms);
    floorDog.excuse(kStart + 10000ms, 0);
    std::optional<std::chrono::milliseconds> stalled;
    for (auto t = 10000ms; t <= 20000ms && !stalled; t += 100ms) {
        if (floorDog.judge(kStart + t, static_cast<uint64_t>((t - 10000ms).count())) == Verdict::Stalled)
            stalled = t;
    }
    EXPECT_EQ(stalled, 15000ms);
}

// The header block must end within its limit of the start; whether it has is asked only then.
TEST(WatchdogTest, HeaderLimit) {
    for (const bool awaiting : {true, false}) {
        SCOPED_TRACE(awaiting ? "headers still coming" : "headers complete");
        auto dog = dogFor(0ms, 0, 60s);  // no stall bound or rate floor here
        int asked = 0;
        const std::function<bool()> awaitingHeaders = [&] {
            ++asked;
            return awaiting;
        };
        uint64_t bytes = 0;
        for (auto t = 0ms; t < 60000ms; t += 500ms)
            ASSERT_EQ(dog.judge(kStart + t, ++bytes, awaitingHeaders), Verdict::Go);
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(dog.judge(kStart + 60000ms, ++bytes, awaitingHeaders),
                  awaiting ? Verdict::HeadersLate : Verdict::Go);
        EXPECT_EQ(asked, 1);
    }
}

// The abort check is due every 20 ms of the clock, however often the engine looks.
TEST(WatchdogTest, AbortCheckRhythm) {
    for (const auto tick : {1ms, 7ms, 20ms, 50ms}) {
        SCOPED_TRACE(std::to_string(tick.count()) + " ms a look");
        auto dog = dogFor(0ms);
        std::vector<std::chrono::milliseconds> due;
        for (auto t = tick; t <= 1000ms; t += tick) {
            if (dog.abortCheckDue(kStart + t)) due.push_back(t);
        }
        ASSERT_FALSE(due.empty());
        EXPECT_GE(due.front(), 20ms);
        EXPECT_LT(due.front(), 20ms + tick);
        for (size_t i = 1; i < due.size(); ++i) {
            EXPECT_GE(due[i] - due[i - 1], std::max<std::chrono::milliseconds>(20ms, tick));
            EXPECT_LT(due[i] - due[i - 1], 20ms + tick);
        }
    }
}
