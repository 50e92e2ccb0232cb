#pragma once
// An in-process HTTP server (or HTTPS, with httplib::SSLServer) on a free loopback port, run on
// a thread of its own. Set its routes on server() before start(); it is stopped and joined when
// the object goes.

#include <httplib.h>

#include <string>
#include <thread>
#include <utility>

#include "TestSupport.h"

namespace vutra::test {

template <class Server = httplib::Server>
class LoopbackHttp {
  public:
    template <class... Args>
    explicit LoopbackHttp(Args&&... args) : m_server(std::forward<Args>(args)...) {
        m_port = m_server.bind_to_any_port("127.0.0.1");
    }
    ~LoopbackHttp() {
        if (!m_thread.joinable()) return;
        m_server.stop();
        m_thread.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // Returns once the server accepts connections: one stopped before that would never see the
    // stop, and the join would wait for ever.
    bool start() {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        return awaitAccepting(m_port);
    }

    Server& server() { return m_server; }
    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    Server m_server;
    std::thread m_thread;
    int m_port = -1;
};

}  // namespace vutra::test
