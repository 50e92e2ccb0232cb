#pragma once
// When a download that failed for a passing reason is tried again, and the wait until then.

#include <chrono>
#include <functional>
#include <optional>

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

}  // namespace vutra::net
