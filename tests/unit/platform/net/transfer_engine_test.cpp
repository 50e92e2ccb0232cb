// The engine running several transfers at once, and the cap over their sum, on a clock the test
// moves; and the retry wait's abort check.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "LoopbackServer.h"
#include "platform/net/Retry.h"
#include "platform/net/TransferEngine.h"

namespace net = vutra::net;
using namespace std::chrono_literals;
using vutra::test::FakeClock;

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
