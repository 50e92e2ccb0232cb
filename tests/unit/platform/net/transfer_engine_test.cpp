// The pacer and the watchdog judged on a clock the test moves, so that bounds of seconds and a
// minute are checked to the millisecond without waiting; and the engine running several
// transfers at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "platform/net/Pacer.h"
#include "platform/net/Retry.h"
#include "platform/net/TransferEngine.h"
#include "platform/net/Watchdog.h"

namespace net = vutra::net;
using namespace std::chrono_literals;
using Verdict = net::Watchdog::Verdict;

namespace {

class FakeClock final : public net::Clock {
  public:
    TimePoint now() override { return m_now; }
    void sleepFor(Duration d) override { m_now += d; }
    void advance(Duration d) { m_now += d; }

  private:
    TimePoint m_now{std::chrono::hours(1)};
};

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

// Several transfers on one engine: each is reported once when it ends, and the engine then says
// none is left. Local files stand in for servers.
TEST(TransferEngineTest, RunsSeveralTransfersAtOnce) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("vutra-engine-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    constexpr int kCount = 3;
    std::vector<net::EasyHandle> easies;
    std::vector<std::string> bodies(kCount);
    std::vector<int> steps(kCount, 0);
    net::TransferEngine engine;
    ASSERT_TRUE(engine.usable());
    EXPECT_FALSE(engine.run());  // nothing to run
    for (int i = 0; i < kCount; ++i) {
        const auto file = folder / ("f" + std::to_string(i));
        std::ofstream(file) << std::string(static_cast<size_t>(1000 * (i + 1)), static_cast<char>('a' + i));
        easies.push_back(net::newEasy());
        CURL* easy = easies.back().get();
        curl_easy_setopt(easy, CURLOPT_URL, ("file://" + file.string()).c_str());
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) {
                static_cast<std::string*>(user)->append(data, size * n);
                return size * n;
            });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[static_cast<size_t>(i)]);
        net::TransferEngine::Watch watch;
        watch.onStep = [&steps, i] { ++steps[static_cast<size_t>(i)]; };
        ASSERT_EQ(engine.add(easy, std::move(watch)), CURLM_OK);
    }
    EXPECT_FALSE(engine.run([] { return true; }));  // `until` holds already: no turn at all
    std::vector<CURL*> ended;
    while (const auto e = engine.run()) {
        EXPECT_EQ(e->outcome.code, CURLE_OK);
        ended.push_back(e->easy);
    }
    ASSERT_EQ(ended.size(), size_t{kCount});
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(std::count(ended.begin(), ended.end(), easies[static_cast<size_t>(i)].get()), 1);
        EXPECT_EQ(bodies[static_cast<size_t>(i)],
                  std::string(static_cast<size_t>(1000 * (i + 1)), static_cast<char>('a' + i)));
        EXPECT_GE(steps[static_cast<size_t>(i)], 1);
    }
    for (const auto& easy : easies) engine.remove(easy.get());
    std::filesystem::remove_all(folder);
}

// The back-off's wait asks the abort check at once and every 20 ms of the clock, and a stop ends it
// at that check: a close is seen within 20 ms.
TEST(RetryWaitTest, AsksEvery20MsAndStopsAtTheCheck) {
    struct Case {
        std::chrono::milliseconds delay;
        int stopAtCall;  // 0: never
        bool waited;
        std::chrono::milliseconds took;
        int calls;
    };
    const Case cases[] = {
        {1000ms, 0, true, 1000ms, 51}, {30ms, 0, true, 30ms, 3},         // the last piece is shorter
        {0ms, 0, true, 0ms, 1},        {1000ms, 1, false, 0ms, 1},       // at once
        {1000ms, 6, false, 100ms, 6},  {1000ms, 51, false, 1000ms, 51},  // even as the time runs out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay.count()) + " ms, stop at call " + std::to_string(c.stopAtCall));
        FakeClock clock;
        const auto start = clock.now();
        std::vector<net::Clock::TimePoint> asked;
        const bool waited = net::waitUnlessAborted(
            c.delay,
            [&] {
                asked.push_back(clock.now());
                return static_cast<int>(asked.size()) == c.stopAtCall;
            },
            clock);
        EXPECT_EQ(waited, c.waited);
        EXPECT_EQ(clock.now() - start, c.took);
        EXPECT_EQ(static_cast<int>(asked.size()), c.calls);
        for (size_t i = 1; i < asked.size(); ++i) EXPECT_LE(asked[i] - asked[i - 1], 20ms);
    }
}

// The cap over the sum: three transfers of 100,000 bytes each under 100,000 B/s take three
// seconds of the engine's clock together (less the twentieth of a second that may come at once),
// where a cap on each would let them through in one. A loopback server stands in for the peer (a
// local file cannot be paused).
TEST(TransferEngineTest, TheCapOverTheSumHoldsThemAllBack) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("vutra-engine-sum-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "files");
    constexpr int kCount = 3;
    constexpr uint64_t kSize = 100000, kRate = 100000;
    struct Sink {
        net::TransferEngine* engine = nullptr;
        CURL* easy = nullptr;
        uint64_t bytes = 0;
    };
    std::vector<net::EasyHandle> easies;
    std::vector<Sink> sinks(kCount);
    for (int i = 0; i < kCount; ++i)
        std::ofstream(folder / "files" / ("f" + std::to_string(i))) << std::string(kSize, 'x');
    const vutra::test::LoopbackServer server(vutra::test::LoopbackServer::Protocol::Http,
                                             (folder / "files").string(), folder.string() + "/");
    ASSERT_NE(server.port(), 0);
    FakeClock clock;
    net::TransferEngine engine(clock);
    engine.setTotalRate(kRate);
    const auto start = clock.now();
    for (int i = 0; i < kCount; ++i) {
        easies.push_back(net::newEasy());
        Sink& sink = sinks[static_cast<size_t>(i)];
        sink = {&engine, easies.back().get(), 0};
        curl_easy_setopt(sink.easy, CURLOPT_URL, (server.base() + "/files/f" + std::to_string(i)).c_str());
        curl_easy_setopt(sink.easy, CURLOPT_BUFFERSIZE, 4096L);
        curl_easy_setopt(
            sink.easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) -> size_t {
                auto* s = static_cast<Sink*>(user);
                if (s->engine->turnIsOver(s->easy)) return CURL_WRITEFUNC_PAUSE;
                s->bytes += size * n;
                return size * n;
            });
        curl_easy_setopt(sink.easy, CURLOPT_WRITEDATA, &sink);
        net::TransferEngine::Watch watch;
        watch.bytes = [&sink] { return sink.bytes; };
        ASSERT_EQ(engine.add(sink.easy, std::move(watch)), CURLM_OK);
    }
    int ended = 0;
    while (const auto e = engine.run()) {
        EXPECT_EQ(e->outcome.code, CURLE_OK);
        engine.remove(e->easy);
        ++ended;
    }
    EXPECT_EQ(ended, kCount);
    for (const Sink& s : sinks) EXPECT_EQ(s.bytes, kSize);
    const double seconds = std::chrono::duration<double>(clock.now() - start).count();
    EXPECT_NEAR(seconds, static_cast<double>(kCount * kSize - kRate / 20) / kRate, 0.1);
    std::filesystem::remove_all(folder);
}
