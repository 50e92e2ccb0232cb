#pragma once
// Starts one of the loopback test servers of this folder as a child process and learns its port
// from the "PORT <n>" line it prints. The server is stopped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vutra::test {

class ServerProcess {
  public:
    // `script` is a file name in this folder (e.g. "ftp_server.py"), run with Debian's python3,
    // which is the one that can import pyftpdlib.
    ServerProcess(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(VUTRA_TEST_SERVERS_DIR) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (m_pid > 0) m_port = readPort(fds[0]);
        ::close(fds[0]);
    }
    ~ServerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // 0 when the server did not start within 10 s.
    int port() const { return m_port; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    static int readPort(int fd) {
        std::string line;
        pollfd p{fd, POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) return 0;
        return std::atoi(line.c_str() + 5);
    }

    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace vutra::test
