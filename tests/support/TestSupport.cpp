#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vutra::test {

TempDir::TempDir() : m_owner(::getpid()) {
    std::string tmpl = "/tmp/vutra-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl + "/";
}

TempDir::~TempDir() {
    if (::getpid() != m_owner) return;
    std::error_code ec;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(m_path, ec);
}

SmallDisk::SmallDisk(const std::string& path, const std::string& size) : m_path(path) {
    const std::string options = "size=" + size;
    const char* step = "unshare";
    // What is mounted from here on stays in this namespace.
    if (::unshare(CLONE_NEWNS) == 0 && (step = "mount --make-rprivate /") &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && (step = "mount tmpfs") &&
        ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        return;
    m_failure = std::string(step) + ": " + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    if (m_failure.empty()) ::umount2(m_path.c_str(), MNT_DETACH);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

}  // namespace

int deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::map<std::string, std::string> withJobSettings(std::map<std::string, std::string> env) {
    env.emplace("VUTRA_SITE_HOST", "127.0.0.1:" + std::to_string(deadPort()));
    env.emplace("VUTRA_CREDENTIALS_PASSPHRASE", "the tests' pass phrase");
    return env;
}

bool awaitAccepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a = loopback(port);
    bool accepted = false;
    // A connection that sends nothing and ends at once: the server, once it has accepted it,
    // reads the end and closes it, and the read below sees that close.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::shutdown(fd, SHUT_WR) == 0) {
        char c;
        accepted = ::recv(fd, &c, 1, 0) >= 0 || errno == ECONNRESET;
    }
    ::close(fd);
    return accepted;
}

const Certificate& certificate() {
    static const TempDir dir;
    static const Certificate made = [] {
        Certificate c{dir.path() + "cert.pem", dir.path() + "key.pem"};
        const RunResult r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                                 "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                 "-keyout", c.key, "-out", c.cert});
        if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
        return c;
    }();
    return made;
}

}  // namespace vutra::test
