#pragma once
// A loopback server that answers each request path with a script: what to write, how long to
// wait, when to close. It sends what an HTTP library would not: a body cut short, a pause, a
// trickle, an endless stream, a reply that is not HTTP. One request per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vutra::test {

class ScriptServer {
  public:
    // The connection a script writes to. Both calls return false once the client has gone or the
    // server is stopping, so a script ends soon after.
    class Conn {
      public:
        Conn(int fd, const std::atomic<bool>& stopping, std::string request)
            : m_fd(fd), m_stopping(stopping), m_request(std::move(request)) {}
        // The request line and headers, as received.
        const std::string& request() const { return m_request; }
        bool send(const std::string& data) {
            size_t done = 0;
            while (done < data.size()) {
                if (m_stopping) return false;
                const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return false;
                done += static_cast<size_t>(n);
            }
            return true;
        }
        bool pause(int ms) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < end) {
                if (m_stopping) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return !m_stopping;
        }

      private:
        int m_fd;
        const std::atomic<bool>& m_stopping;
        std::string m_request;
    };
    using Script = std::function<void(Conn&)>;

    ScriptServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 16);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~ScriptServer() {
        m_stopping = true;
        m_acceptor.join();
        ::close(m_listen);
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& t : connections) t.join();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Set before the first request for the path.
    void on(const std::string& path, Script script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts[path] = std::move(script);
    }

  private:
    void acceptLoop() {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // A client that stops reading cannot hold a script for ever.
        timeval t{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !m_stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        const std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        Script script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_scripts.find(path);
            if (it != m_scripts.end()) script = it->second;
        }
        Conn conn(fd, m_stopping, head);
        if (script) {
            script(conn);
        } else {
            conn.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::map<std::string, Script> m_scripts;
    std::vector<std::thread> m_connections;
};

// The start of an answer: status line and headers, then the blank line.
inline std::string answerHead(const std::string& status, const std::vector<std::string>& headers) {
    std::string h = "HTTP/1.1 " + status + "\r\n";
    for (const auto& line : headers) h += line + "\r\n";
    return h + "Connection: close\r\n\r\n";
}

}  // namespace vutra::test
