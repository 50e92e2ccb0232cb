#pragma once
// The loopback FTP or HTTP server of tests/servers over a folder, started the one way the client
// tests start it: its port, the folder it serves, and what it was asked and sent, read from the
// files it writes beside the folder.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"

namespace vutra::test {

class LoopbackServer {
  public:
    enum class Protocol { Ftp, Http };
    // The one account of the FTP server.
    static constexpr char kUser[] = "velmora";
    static constexpr char kPassword[] = "s3cret-Pw!";

    // Serves `root`; its log, command and count files go into `dir` (ending in '/'), named after
    // the protocol. `more` are further arguments: a misbehaviour, --tls.
    LoopbackServer(Protocol protocol, const std::string& root, const std::string& dir,
                   const std::vector<std::string>& more = {});

    // 0 when the server did not start.
    int port() const { return m_server->port(); }
    std::string hostPort() const { return m_server->hostPort(); }
    const std::string& root() const { return m_root; }
    // "http://127.0.0.1:<port>" (HTTP).
    std::string base() const { return "http://" + hostPort(); }

    // One line a request (HTTP: client port, path, cookie) or a login attempt (FTP).
    const std::string& log() const { return m_log; }
    // FTP: every command line received, in order.
    const std::string& commandFile() const { return m_commands; }
    std::vector<std::string> commands(const std::string& prefix) const;
    size_t logins() const;
    // Requests for a file's bytes: RETR commands (FTP) or requests (HTTP).
    size_t requests() const;
    // Body bytes sent of the file `name` (of every file when empty), over every transfer.
    uint64_t sent(const std::string& name = "") const;

  private:
    Protocol m_protocol;
    std::string m_root, m_log, m_commands, m_count;
    std::unique_ptr<ServerProcess> m_server;
};

}  // namespace vutra::test
