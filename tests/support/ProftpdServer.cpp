#include "ProftpdServer.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace vutra::test {
namespace {

// proftpd checks passwords with crypt(3): a SHA-512 hash made by openssl.
std::string passwordHash(const std::string& password) {
    const RunResult r = run({"/usr/bin/openssl", "passwd", "-6", "-salt", "vutratest", password});
    if (r.status != 0) throw std::runtime_error("openssl passwd failed: " + r.err);
    return r.out.substr(0, r.out.find('\n'));
}

// Whether something listens on 127.0.0.1:port, read from the kernel's table rather than by
// connecting: a probe connection would count against the per-host limit.
bool listening(int port) {
    std::ifstream table("/proc/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

// Where proftpd's files are: its two packages unpacked (dpkg-deb -x) under VUTRA_PROFTPD_PREFIX,
// else where scripts/setup.sh unpacks them, else the root (the packages installed). Unpacked,
// because the package conflicts with vsftpd's (the benchmark's server).
std::string prefix() {
    if (const char* p = std::getenv("VUTRA_PROFTPD_PREFIX")) return p;
    const std::string unpacked = VUTRA_TEST_PROFTPD_ROOT;
    return ::access((unpacked + "/usr/sbin/proftpd").c_str(), X_OK) == 0 ? unpacked : "";
}

// Whether the process `pid` has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state)) return true;
    return state == "Z" || state == "X";
}

std::string userName() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::to_string(::getuid());
}

std::string groupName() {
    const group* gr = ::getgrgid(::getgid());
    return gr ? gr->gr_name : std::to_string(::getgid());
}

}  // namespace

ProftpdServer::ProftpdServer(Options options) : m_options(std::move(options)) {
    const std::string& w = m_options.workDir;
    // The server runs as the running user, who is also the virtual user's owner: the test's
    // folders need no other rights. As root, proftpd must be told that root may log in.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    writeFile(w + "users", m_options.user + ":" + passwordHash(m_options.password) + ":" +
                               std::to_string(uid) + ":" + std::to_string(gid) + "::" + m_options.root +
                               ":/bin/sh\n");
    writeFile(w + "groups", "ftp:x:" + std::to_string(gid) + ":\n");
    ::chmod((w + "users").c_str(), 0600);
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        if (startOn(deadPort())) break;
    }
}

ProftpdServer::~ProftpdServer() {
    if (m_process) m_process->kill(SIGTERM);
}

bool ProftpdServer::startOn(int port) {
    const std::string& w = m_options.workDir;
    std::ostringstream conf;
    conf << "ServerType standalone\nServerName \"vutra test\"\n";
    conf << "Port " << port << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n";
    conf << "User " << userName() << "\nGroup " << groupName() << "\n";
    // Only root may chroot; without it the user's folder is still where the session starts.
    if (::getuid() == 0) conf << "RootLogin on\nDefaultRoot ~\n";
    conf << "AuthOrder mod_auth_file.c\nAuthUserFile " << w << "users\nAuthGroupFile " << w << "groups\n";
    conf << "RequireValidShell off\nWtmpLog off\nUseReverseDNS off\nDelayTable none\nTransferLog none\n";
    conf << "PidFile " << w << "proftpd.pid\nScoreboardFile " << w << "proftpd.scoreboard\n";
    // Its control socket is one path for every instance: servers of tests run at once would clash.
    conf << "ControlsEngine off\n";
    if (m_options.maxClientsPerHost) {
        conf << "MaxClientsPerHost " << *m_options.maxClientsPerHost
             << " \"Sorry, at most %m connections from your host\"\n";
    }
    if (m_options.tls) {
        const Certificate& c = certificate();
        conf << "ModulePath " << prefix() << "/usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\n";
        conf << "TLSLog " << w << "tls.log\n";
        conf << "TLSRSACertificateFile " << c.cert << "\nTLSRSACertificateKeyFile " << c.key << "\n";
    }
    writeFile(w + "proftpd.conf", conf.str());
    std::remove((w + "proftpd.log").c_str());
    const std::string program = prefix() + "/usr/sbin/proftpd";
    if (::access(program.c_str(), X_OK) != 0) {
        m_startupLog = program +
                       " is missing: scripts/setup.sh unpacks proftpd-core and proftpd-mod-crypto "
                       "into the build folder (scripts/unpack-proftpd.sh)";
        return false;
    }
    // In the foreground its log goes to standard error: into a file, which nothing has to read.
    m_process = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -n -c \"$1\" 2>>\"$2\"", program,
                                 w + "proftpd.conf", w + "proftpd.log"},
        std::map<std::string, std::string>{}, Process::Stdio::Pipes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (listening(port)) {
            m_port = port;
            return true;
        }
        // It ends at once on a port taken since it was chosen, or a configuration it refuses.
        if (ended(m_process->pid())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_startupLog = readFile(w + "proftpd.log");
    m_process.reset();
    return false;
}

std::string ProftpdServer::log() const {
    return exists(m_options.workDir + "proftpd.log") ? readFile(m_options.workDir + "proftpd.log") : "";
}

std::string ProftpdServer::tlsLog() const {
    return exists(m_options.workDir + "tls.log") ? readFile(m_options.workDir + "tls.log") : "";
}

}  // namespace vutra::test
