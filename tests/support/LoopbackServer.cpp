#include "LoopbackServer.h"

#include <fstream>
#include <sstream>

#include "TestSupport.h"

namespace vutra::test {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

LoopbackServer::LoopbackServer(Protocol protocol, const std::string& root, const std::string& dir,
                               const std::vector<std::string>& more)
    : m_protocol(protocol), m_root(root) {
    const std::string name = protocol == Protocol::Ftp ? "ftp" : "http";
    m_log = dir + name + ".log";
    m_count = dir + name + ".count";
    std::vector<std::string> args{"--root", root, "--log", m_log, "--count", m_count};
    if (protocol == Protocol::Ftp) {
        m_commands = dir + "ftp.commands";
        args.insert(args.end(), {"--user", kUser, "--password", kPassword, "--commands", m_commands});
    }
    args.insert(args.end(), more.begin(), more.end());
    m_server = std::make_unique<ServerProcess>(name + "_server.py", args);
}

std::vector<std::string> LoopbackServer::commands(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : linesOf(m_commands))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

size_t LoopbackServer::logins() const {
    size_t n = 0;
    for (const auto& line : linesOf(m_log)) n += line == std::string("LOGIN ") + kUser;
    return n;
}

size_t LoopbackServer::requests() const {
    return m_protocol == Protocol::Ftp ? commands("RETR ").size() : readLines(m_log).size();
}

uint64_t LoopbackServer::sent(const std::string& name) const {
    uint64_t total = 0;
    for (const auto& line : linesOf(m_count)) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        if (name.empty() || line.substr(0, space) == name) total += std::stoull(line.substr(space + 1));
    }
    return total;
}

}  // namespace vutra::test
