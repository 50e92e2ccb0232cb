// Benchmark driver: fetches files with our FTP or HTTP client component, so that run-bench.sh can
// time it (and read its peak memory) beside the curl tool on the same servers.
//
//   bench_net ftp HOST:PORT USER REMOTE_FOLDER LOCAL_DIR LIST_FILE   (password in BENCH_FTP_PASSWORD)
//   bench_net http BASE_URL LOCAL_DIR LIST_FILE
//
// LIST_FILE holds one remote name a line; each is fetched to LOCAL_DIR/<name>. Exit status 0 only
// when every file arrived. Standard error gets the longest gap between two abort checks.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/net/FtpClient.h"
#include "platform/net/HttpClient.h"

namespace {

// Raises no abort; measures the rhythm of the abort checks, which is how quickly a Cancel click
// would be seen.
class NoEvents : public vutra::net::FtpEvents, public vutra::net::HttpEvents {
  public:
    using Clock = std::chrono::steady_clock;
    void AbortCheck(int32_t&) override {
        const auto now = Clock::now();
        if (m_checks++ > 0) m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    void GetProgress(int32_t) override {}
    void PercentDone(int32_t) override {}
    void report() const {
        std::cerr << "abort checks: " << m_checks << ", longest gap "
                  << std::chrono::duration_cast<std::chrono::microseconds>(m_longest).count() / 1000.0
                  << " ms\n";
    }

  private:
    long m_checks = 0;
    Clock::time_point m_last;
    Clock::duration m_longest{};
};

std::vector<std::string> readList(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

int runFtp(char** argv) {
    const char* password = std::getenv("BENCH_FTP_PASSWORD");
    const std::string localDir = argv[5];
    const auto names = readList(argv[6]);
    NoEvents events;
    vutra::net::FtpClient ftp;
    ftp.setEvents(&events);
    ftp.SetHost(argv[2]);
    ftp.SetUserName(argv[3]);
    ftp.SetPassword(password ? password : "");
    if (!ftp.Connect()) {
        std::cerr << "connect: " << ftp.GetLastErrorText() << "\n";
        return 1;
    }
    if (!ftp.ChangeRemoteFolder(argv[4])) {
        std::cerr << "folder: " << ftp.GetLastErrorText() << "\n";
        return 1;
    }
    int failed = 0;
    for (const auto& name : names) {
        if (!ftp.GetFile(name, localDir + "/" + name)) {
            if (failed++ == 0) std::cerr << name << ": " << ftp.GetLastErrorText() << "\n";
        }
    }
    ftp.Disconnect();
    events.report();
    return failed ? 1 : 0;
}

int runHttp(char** argv) {
    const std::string base = argv[2];
    const std::string localDir = argv[3];
    const auto names = readList(argv[4]);
    NoEvents events;
    vutra::net::HttpClient http;
    http.setEvents(&events);
    http.SetConnection("Keep-Alive");
    http.SetCookieFolder(localDir + "/");
    int failed = 0;
    for (const auto& name : names) {
        if (!http.Download(base + "/" + name, localDir + "/" + name)) {
            if (failed++ == 0) std::cerr << name << ": " << http.GetLastErrorText() << "\n";
        }
    }
    events.report();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ftp" && argc == 7) return runFtp(argv);
    if (mode == "http" && argc == 5) return runHttp(argv);
    std::cerr << "usage: bench_net ftp HOST:PORT USER REMOTE_FOLDER LOCAL_DIR LIST_FILE\n"
                 "       bench_net http BASE_URL LOCAL_DIR LIST_FILE\n";
    return 2;
}
