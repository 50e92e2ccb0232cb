#pragma once
// In-process HTTP servers: wait until the listening thread runs. A server stopped before its
// thread has started listening never sees the stop, and the join waits for ever.

#include <chrono>
#include <thread>

namespace vutra::test {

template <class Server>
bool waitUntilRunning(const Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vutra::test
