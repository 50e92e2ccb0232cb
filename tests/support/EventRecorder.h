#pragma once
// What the FTP and HTTP clients raise during an operation, recorded, and the abort check answered
// as a test says: the one recorder of client events in the tests.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/net/FtpClient.h"
#include "platform/net/HttpClient.h"

namespace vutra::test {

struct EventRecorder : net::FtpEvents, net::HttpEvents {
    using Clock = std::chrono::steady_clock;

    std::vector<int32_t> progress;  // every percentage raised, in order
    int checks = 0;                 // every abort check
    // Asked at each check; "stop" when it says so, and then onAbort runs (a Disconnect, say).
    std::function<bool()> abortWhen = [] { return false; };
    std::function<void()> onAbort = [] {};
    std::optional<Clock::time_point> abortedAt;  // the first check that said stop
    int checksAfterAbort = 0;                    // checks after that one: a prompt stop makes none

    void AbortCheck(int32_t& abort) override {
        ++checks;
        if (abortedAt) ++checksAfterAbort;
        if (!abortWhen()) return;
        if (!abortedAt) abortedAt = Clock::now();
        abort = 1;
        onAbort();
    }
    void GetProgress(int32_t pct) override { progress.push_back(pct); }
    void PercentDone(int32_t pct) override { progress.push_back(pct); }

    // Each percentage once, rising, ending at 100.
    bool risingTo100() const {
        return !progress.empty() && progress.back() == 100 &&
               std::is_sorted(progress.begin(), progress.end()) &&
               std::adjacent_find(progress.begin(), progress.end()) == progress.end();
    }
};

}  // namespace vutra::test
