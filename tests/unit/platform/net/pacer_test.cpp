// The pacer judged on a clock the test moves: the slack, the due times, and the cap kept over a
// sum of pieces, without waiting.

#include "platform/net/Pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "FakeClock.h"

namespace net = vutra::net;
using namespace std::chrono_literals;
using vutra::test::FakeClock;

namespace {

const net::Clock::TimePoint kStart = FakeClock::kStart;

}  // namespace

// A twentieth of a second's worth comes at once; past it, a count is due when the cap has had
// time for it beyond that slack.
TEST(PacerTest, SlackAndDueTimes) {
    struct Case {
        const char* name;
        uint64_t maxRate, startBytes, bytes;
        std::chrono::milliseconds now;
        net::Clock::Duration wait;
    };
    const Case cases[] = {
        {"no cap", 0, 0, 1u << 30, 0ms, 0ms},
        {"within the slack", 20000, 0, 1000, 0ms, 0ms},
        {"one past the slack", 20000, 0, 1001, 0ms, 50us},
        {"a second past the slack", 1000, 0, 1050, 0ms, 1000ms},
        {"part of the way there", 1000, 0, 1050, 400ms, 600ms},
        {"due now", 1000, 0, 1050, 1000ms, 0ms},
        {"long due", 1000, 0, 1050, 5000ms, 0ms},
        {"a cap under 20 keeps a byte of slack", 10, 0, 11, 0ms, 1000ms},
        {"counted from the start's bytes", 1000, 5000, 6050, 0ms, 1000ms},
        {"nothing since the start", 1000, 5000, 5000, 0ms, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const net::Pacer pacer(c.maxRate, kStart, c.startBytes);
        EXPECT_EQ(pacer.wait(kStart + c.now, c.bytes), c.wait);
    }
}

// Taking pieces as the pacer allows keeps the sum to the cap: the time taken is the sum's, less
// the slack, whatever the size of the pieces.
TEST(PacerTest, RateCapOverASumOfBytes) {
    struct Case {
        uint64_t maxRate, piece, total;
    };
    const Case cases[] = {
        {1u << 20, 512u << 10, 10u << 20},
        {100000, 16384, 2000000},
        {1000, 1, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxRate) + " B/s in pieces of " + std::to_string(c.piece));
        FakeClock clock;
        const auto start = clock.now();
        const net::Pacer pacer(c.maxRate, start, 0);
        uint64_t taken = 0;
        while (taken < c.total) {
            taken += c.piece;
            clock.sleepFor(pacer.wait(clock.now(), taken));
        }
        const double seconds = std::chrono::duration<double>(clock.now() - start).count();
        const double expected = static_cast<double>(taken - c.maxRate / 20) / static_cast<double>(c.maxRate);
        EXPECT_NEAR(seconds, expected, 1e-6);
    }
}
