#pragma once
// One of the loopback test servers of tests/servers, run as a child process. The constructor
// returns once the server listens: it prints "PORT <n>" only then. Stopped when the object goes.

#include <string>
#include <vector>

#include "Process.h"

namespace vutra::test {

class ServerProcess {
  public:
    // `script` is a file name in tests/servers (e.g. "ftp_server.py"), run with Debian's python3,
    // which is the one that can import pyftpdlib.
    ServerProcess(const std::string& script, const std::vector<std::string>& args);

    // 0 when the server did not start within 10 s.
    int port() const { return m_port; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    Process m_process;
    int m_port = 0;
};

}  // namespace vutra::test
