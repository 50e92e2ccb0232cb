#pragma once
// Debian's proftpd as a loopback test server: one virtual user from an AuthUserFile, starting in
// a folder (chrooted to it when run as root), in the foreground on 127.0.0.1 on a free port.
// Optionally a per-host client limit and mod_tls at its defaults (session reuse required on the
// data connections) with the tests' throwaway certificate. Stopped when the object goes. Runs
// /usr/sbin/proftpd, or the one under VUTRA_PROFTPD_PREFIX where its packages are unpacked
// (dpkg-deb -x) rather than installed.

#include <memory>
#include <optional>
#include <string>

#include "Process.h"

namespace vutra::test {

class ProftpdServer {
  public:
    struct Options {
        std::string user = "velmora";
        std::string password;
        std::string root;                      // the user's folder, served as "/"
        std::string workDir;                   // its configuration, logs and scoreboard
        std::optional<int> maxClientsPerHost;  // refused at PASS with 530 past this
        bool tls = false;                      // mod_tls at its defaults
    };

    explicit ProftpdServer(Options options);
    ~ProftpdServer();
    ProftpdServer(const ProftpdServer&) = delete;
    ProftpdServer& operator=(const ProftpdServer&) = delete;

    // 0 when the server did not start within 10 s.
    int port() const { return m_port; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The server's log of sessions (logins, refusals) and, with TLS, its TLS log.
    std::string log() const;
    std::string tlsLog() const;
    // Where its log explains why it did not start.
    std::string startupLog() const { return m_startupLog; }

  private:
    bool startOn(int port);

    Options m_options;
    std::unique_ptr<Process> m_process;
    int m_port = 0;
    std::string m_startupLog;
};

}  // namespace vutra::test
