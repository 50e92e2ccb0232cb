// The FTP and HTTP clients against real servers on 127.0.0.1 (tests/servers).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/net/FtpClient.h"
#include "platform/net/HttpClient.h"
#include "platform/net/NetText.h"

namespace vutra::net {
namespace {

using test::LoopbackServer;

constexpr const char* kUser = LoopbackServer::kUser;
constexpr const char* kPassword = LoopbackServer::kPassword;

using test::listFolder;
using test::readFile;
using test::writeFile;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// SHA-256 of "abc".
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = m_tmp.path();
        m_root = m_dir + "root";
        m_out = m_dir + "out";
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_out.c_str(), 0755);
        ::mkdir((m_root + "/files").c_str(), 0755);
        ::mkdir((m_root + "/files/sub dir").c_str(), 0755);
        // Several of the clients' 512 KiB write blocks and an odd tail.
        m_big = randomBytes(2 * 1024 * 1024 + 300 * 1024 + 7, 1);
        writeFile(m_root + "/a.bin", m_big);
        writeFile(m_root + "/files/abc.txt", "abc");
        writeFile(m_root + "/files/sub dir/c&d #1.txt", "encoded");
        writeFile(m_root + "/slow.bin", randomBytes(4 * 1024 * 1024, 2));
        writeFile(m_root + "/stall.bin", randomBytes(256 * 1024, 3));
        writeFile(m_root + "/drip.bin", "abc");
        writeFile(m_root + "/unsized.bin", "0123456789");  // the FTP server gives no SIZE for it
        m_options.ftpTls = FtpTls::Off;
        m_options.stallSeconds = 1;
    }

    test::TempDir m_tmp;
    TransferOptions m_options;
    std::string m_dir, m_root, m_out, m_big;  // m_dir ends in '/'; m_root and m_out do not
};

class FtpTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        // Failures here are final at once; ftp_resume_test.cpp tries again.
        m_options.retries = 0;
        m_ftp.setOptions(m_options);
        m_server = std::make_unique<LoopbackServer>(LoopbackServer::Protocol::Ftp, m_root, m_dir);
        ASSERT_GT(m_server->port(), 0);
        m_ftp.setEvents(&m_events);
        m_ftp.SetHost(m_server->hostPort());
        m_ftp.SetUserName(kUser);
        m_ftp.SetPassword(kPassword);
    }
    size_t logins() const { return m_server->logins(); }

    std::unique_ptr<LoopbackServer> m_server;
    test::EventRecorder m_events;
    FtpClient m_ftp;
};

TEST_F(FtpTest, OneLoginServesFolderChangesAndSeveralFiles) {
    ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(m_ftp.IsConnected(), 1);

    EXPECT_EQ(m_ftp.GetFile("a.bin", m_out + "/a.bin"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/a.bin"), m_big);
    EXPECT_TRUE(m_events.risingTo100());

    ASSERT_EQ(m_ftp.ChangeRemoteFolder("files"), 1) << m_ftp.GetLastErrorText();
    m_ftp.SetExpectedSha256(kAbcSha);
    EXPECT_EQ(m_ftp.GetFile("abc.txt", m_out + "/abc.txt"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/abc.txt"), "abc");
    // Blanks, '&' and '#' reach the server as part of the names, '/' as a separator.
    EXPECT_EQ(m_ftp.GetFile("sub dir/c&d #1.txt", m_out + "/c.txt"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/c.txt"), "encoded");

    // A refused folder change keeps the current folder and quotes the server.
    EXPECT_EQ(m_ftp.ChangeRemoteFolder("nowhere"), 0);
    EXPECT_NE(m_ftp.GetLastErrorText().find("550"), std::string::npos) << m_ftp.GetLastErrorText();
    EXPECT_EQ(m_ftp.GetFile("abc.txt", m_out + "/abc2.txt"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(m_ftp.GetFile("/a.bin", m_out + "/a2.bin"), 1) << m_ftp.GetLastErrorText();

    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(listFolder(m_out),
              (std::vector<std::string>{"a.bin", "a2.bin", "abc.txt", "abc2.txt", "c.txt"}));
    m_ftp.Disconnect();
    EXPECT_EQ(m_ftp.IsConnected(), 0);
    EXPECT_EQ(m_ftp.GetFile("/a.bin", m_out + "/a3.bin"), 0);
}

TEST_F(FtpTest, WrongPasswordQuotesTheServerAndNeverThePassword) {
    m_ftp.SetPassword("not-the-password");
    EXPECT_EQ(m_ftp.Connect(), 0);
    EXPECT_EQ(m_ftp.IsConnected(), 0);
    const std::string text = m_ftp.GetLastErrorText();
    EXPECT_NE(text.find("530"), std::string::npos) << text;
    EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;

    const std::string report = m_out + "/err_ftp_getfile.xml";
    ASSERT_TRUE(m_ftp.SaveLastErrorReport(report));
    const std::string xml = readFile(report);
    EXPECT_NE(xml.find("<operation>Connect</operation>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<reply_code>530</reply_code>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("not-the-password"), std::string::npos) << xml;
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Ways a transfer can fail that only one client has; each leaves nothing at the destination, nor a
// temporary file beside it. Those both clients share are in client_contract_test.cpp.
struct FailCase {
    const char* name;
    const char* remote;
    const char* local;  // relative to the output folder
    const char* sha;
    const char* expectInText;
    long long size = -1;  // the listed size, when one is set
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpFailureTest : public FtpTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FtpFailureTest, LeavesNoFile) {
    const FailCase& c = GetParam();
    ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    const std::string local = m_out + "/" + c.local;
    m_ftp.SetExpectedSha256(c.sha);
    if (c.size >= 0) m_ftp.SetExpectedSize(static_cast<uint64_t>(c.size));
    EXPECT_EQ(m_ftp.GetFile(c.remote, local), 0);
    const std::string text = m_ftp.GetLastErrorText();
    EXPECT_NE(text.find(c.expectInText), std::string::npos) << text;
    EXPECT_TRUE(listFolder(m_out).empty());

    // The record names what failed; the session is still good for the next file.
    ASSERT_TRUE(m_ftp.SaveLastErrorReport(m_dir + "report.xml"));
    EXPECT_NE(readFile(m_dir + "report.xml").find("<local_path>" + xmlEscape(local) + "</local_path>"),
              std::string::npos);
    EXPECT_EQ(m_ftp.GetFile("files/abc.txt", m_out + "/ok.txt"), 1) << m_ftp.GetLastErrorText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpFailureTest,
    ::testing::Values(FailCase{"MissingRemoteFile", "nope.bin", "nope.bin", "", "550"},
                      FailCase{"ShaNotHex", "files/abc.txt", "abc.txt", "xyz", "SHA-256"},
                      FailCase{"LineBreakInName", "a.bin\r\nDELE a.bin", "a.bin", "", "not a remote file"},
                      // A listed size: a byte past it, or fewer bytes fail.
                      FailCase{"MoreThanListed", "unsized.bin", "unsized.bin", "",
                               "more than the listed 4 bytes", 4},
                      FailCase{"FewerThanListed", "unsized.bin", "unsized.bin", "",
                               "sent 10 bytes, not the listed 11", 11}),
    [](const auto& p) { return std::string(p.param.name); });

// A fetch into memory: the bytes, the abort check but no progress, nothing on disk; the limit holds
// whether the server announces the size or it is only counted; the session serves the next call.
TEST_F(FtpTest, FetchToMemoryIsBoundedAndWritesNothing) {
    ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    std::string out;
    EXPECT_EQ(m_ftp.FetchToMemory("a.bin", m_big.size(), out), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(out, m_big);
    const struct {
        const char* remote;
        uint64_t limit;
        std::string text;
    } refused[] = {
        {"a.bin", m_big.size() - 1,
         "larger than the limit of " + std::to_string(m_big.size() - 1) + " bytes"},
        {"unsized.bin", 9, "FetchToMemory failed for unsized.bin: larger than the limit of 9 bytes"},
        {"nope.bin", 100, "550"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.remote);
        out = "old";
        EXPECT_EQ(m_ftp.FetchToMemory(c.remote, c.limit, out), 0);
        EXPECT_NE(m_ftp.GetLastErrorText().find(c.text), std::string::npos) << m_ftp.GetLastErrorText();
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(m_ftp.FetchToMemory("unsized.bin", 10, out), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(out, "0123456789");
    EXPECT_TRUE(m_events.progress.empty());
    EXPECT_TRUE(listFolder(m_out).empty());
    // A fetch short enough may end before the first check; the drip lasts seconds, so the check
    // comes, and an abort there ends the fetch with nothing.
    m_events.abortWhen = [] { return true; };
    out = "old";
    EXPECT_EQ(m_ftp.FetchToMemory("drip.bin", 100, out), 0);
    EXPECT_GT(m_events.checks, 0);
    EXPECT_EQ(out, "");
}

// Three ways to stop from inside AbortCheck: the flag, Disconnect (as Cancel does) and MarkClosed;
// each keeps what arrived.
enum class StopBy { Flag, Disconnect, MarkClosed };

// A transfer that is never silent for the stall time but brings less than 1 KiB a second over
// five stall times fails as a stall, with the stall's text, once the window has passed.
// Takes over 5 s: the floor is judged over five stall times, and 1 s is the least stall time.
TEST_F(FtpTest, ATrickleUnderTheRateFloorFailsAsAStall) {
    writeFile(m_root + "/trickle.bin", randomBytes(64 * 1024, 4));
    ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_ftp.GetFile("trickle.bin", m_out + "/trickle.bin"), 0);
    // The window is 5 x 1 s; without the floor the file would take over two minutes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(m_ftp.GetLastErrorText().find("the server sent nothing for 1 s"), std::string::npos)
        << m_ftp.GetLastErrorText();
    EXPECT_FALSE(test::exists(m_out + "/trickle.bin"));
}

class FtpAbortTest : public FtpTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(FtpAbortTest, StopsPromptlyWithoutPartialFile) {
    ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    m_events.abortWhen = [this] { return !m_events.progress.empty() && m_events.progress.back() >= 1; };
    m_events.onAbort = [this] {
        if (GetParam() == StopBy::Disconnect) m_ftp.Disconnect();
        if (GetParam() == StopBy::MarkClosed) m_ftp.MarkClosed();
    };
    EXPECT_EQ(m_ftp.GetFile("slow.bin", m_out + "/slow.bin"), 0);
    EXPECT_NE(m_ftp.GetLastErrorText().find("aborted"), std::string::npos) << m_ftp.GetLastErrorText();
    EXPECT_LT(m_events.progress.back(), 50);
    EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{".slow.bin.part", ".slow.bin.part.json"}));

    m_events.abortWhen = [] { return false; };
    if (GetParam() == StopBy::Flag) {
        // The aborted session is gone; the next transfer logs in again by itself.
        EXPECT_EQ(m_ftp.IsConnected(), 1);
        EXPECT_EQ(m_ftp.GetFile("a.bin", m_out + "/a.bin"), 1) << m_ftp.GetLastErrorText();
        EXPECT_EQ(logins(), 2u);
    } else {
        EXPECT_EQ(m_ftp.IsConnected(), 0);
        EXPECT_EQ(m_ftp.GetFile("a.bin", m_out + "/a.bin"), 0);
        EXPECT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
        EXPECT_EQ(m_ftp.GetFile("a.bin", m_out + "/a.bin"), 1) << m_ftp.GetLastErrorText();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, FtpAbortTest,
                         ::testing::Values(StopBy::Flag, StopBy::Disconnect, StopBy::MarkClosed));

// Explicit TLS: "try" uses it when offered and checks the certificate (no fall-back to clear
// text), "require" refuses a server without it, ca_file adds a trusted authority.
struct TlsCase {
    const char* name;
    bool serverTls;
    FtpTls ftpTls;
    bool trustServer;
    int32_t connects;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpTlsTest : public NetTest, public ::testing::WithParamInterface<TlsCase> {};

// A server started for each row, some with TLS: each row a second or two when busy.
TEST_P(FtpTlsTest, Connect) {
    const TlsCase& c = GetParam();
    const auto& [cert, key] = test::certificate();
    std::vector<std::string> tls;
    if (c.serverTls) tls = {"--tls", cert, key};
    const LoopbackServer server(LoopbackServer::Protocol::Ftp, m_root, m_dir, tls);
    ASSERT_GT(server.port(), 0);
    TransferOptions options;
    options.ftpTls = c.ftpTls;
    if (c.trustServer) options.caFile = cert;
    FtpClient ftp(options);
    ftp.SetHost(server.hostPort());
    ftp.SetUserName(kUser);
    ftp.SetPassword(kPassword);
    EXPECT_EQ(ftp.Connect(), c.connects) << ftp.GetLastErrorText();
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpTlsTest,
                         ::testing::Values(TlsCase{"TryPlainServer", false, FtpTls::Try, false, 1},
                                           TlsCase{"RequirePlainServer", false, FtpTls::Require, false, 0},
                                           TlsCase{"TryUntrustedServer", true, FtpTls::Try, false, 0},
                                           TlsCase{"RequireTrustedByCaFile", true, FtpTls::Require, true, 1},
                                           TlsCase{"OffTlsServer", true, FtpTls::Off, false, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FtpHostTest, RefusesAnythingButHostOrHostPort) {
    for (const char* host : {"", "example.com/x", "user@example.com", "a b", "host\r\nUSER x", "host:0",
                             "host:65536", "host:", "host:21:22", "[::1"}) {
        FtpClient ftp;
        ftp.SetHost(host);
        EXPECT_EQ(ftp.Connect(), 0) << host;
        EXPECT_NE(ftp.GetLastErrorText().find("host"), std::string::npos)
            << host << ": " << ftp.GetLastErrorText();
    }
}

TEST(NetTextTest, HostsAndPaths) {
    std::string host;
    int port = 0;
    EXPECT_TRUE(parseHostPort("ftp.example.com", 21, host, port));
    EXPECT_EQ(host + ":" + std::to_string(port), "ftp.example.com:21");
    EXPECT_TRUE(parseHostPort("[::1]:2121", 21, host, port));
    EXPECT_EQ(host + ":" + std::to_string(port), "[::1]:2121");
    EXPECT_EQ(encodePath("/a b//c%d/../x?y#z"), "a%20b/c%25d/%2E%2E/x%3Fy%23z");
}

// What a server's reply shows of the login it was given: whole words only, and nothing at all
// where a short secret would tell itself by what is left.
TEST(NetTextTest, SecretsInRepliesGoAsWholeWordsOnly) {
    const std::vector<SecretWord> login{{"s3cret-pw", "the password"},
                                        {"Qx7!mP2#", "the pass phrase"},
                                        {"ann", "the user"},
                                        {"ftp.example.com", "the update server"}};
    struct Case {
        const char* reply;
        const char* port;   // as the FTP client passes it: empty for FTP's own 21
        const char* shown;  // nullptr: the reply is not shown
    } const cases[] = {
        {"SSL/TLS required on the control channel", "", "SSL/TLS required on the control channel"},
        {"Anna and Joanne, banned", "", "Anna and Joanne, banned"},
        {"Password required for ann", "", nullptr},
        {"Password required for ANN.", "", nullptr},
        {"Login incorrect for (ann)", "2121", nullptr},
        {"User annÃ© unknown", "", "User annÃ© unknown"},  // a letter beyond ASCII
        {"Login incorrect: s3cret-pw", "", "Login incorrect: the password"},
        {"Bad pass x-s3cret-pw-x", "", "Bad pass x-the password-x"},
        {"Bad pass xs3cret-pw", "", "Bad pass xs3cret-pw"},
        {"Key !Qx7!mP2# given", "", "Key !the pass phrase given"},
        {"Connected to ftp.example.com:2121.", "2121", "Connected to the update server:the port."},
        {"Connected to ftp.example.com:21 (21 users)", "", "Connected to the update server:21 (21 users)"},
        {"Port 21210 and 12121 differ from 2121", "2121", "Port 21210 and 12121 differ from the port"},
        {"Connected to FTP.Example.COM", "", "Connected to the update server"},
        {"Transfer port 990", "990", "Transfer port the port"},  // short, yet never a reason to drop
        {"Host ftp.example.community", "", "Host ftp.example.community"},
    };
    for (const Case& c : cases) {
        const auto shown = withoutSecrets(c.reply, login, c.port);
        if (c.shown) {
            EXPECT_EQ(shown.value_or("(dropped)"), c.shown) << c.reply;
        } else {
            EXPECT_FALSE(shown) << c.reply << " -> " << *shown;
        }
    }
    // A short password stands as a word: dropped; inside a word: the reply is shown as it came.
    const std::vector<SecretWord> shortPassword{{"pw", "the password"}, {"velmora", "the user"}};
    EXPECT_FALSE(withoutSecrets("Login incorrect for the user velmora password pw", shortPassword, ""));
    EXPECT_EQ(withoutSecrets("550 pwd: no such file", shortPassword, "").value_or(""),
              "550 pwd: no such file");
}

class HttpTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        m_server = std::make_unique<LoopbackServer>(LoopbackServer::Protocol::Http, m_root, m_dir);
        ASSERT_GT(m_server->port(), 0);
        m_base = m_server->base();
        // Each failure here is about one answer; retries have their own tests.
        m_options.retries = 0;
        m_http.setOptions(m_options);
        m_http.setEvents(&m_events);
        m_http.SetConnection("Keep-Alive");
    }
    // The client port of each request the server saw, in order.
    std::vector<std::string> clientPorts() const {
        std::vector<std::string> ports;
        for (const auto& l : test::readLines(m_server->log())) ports.push_back(l.substr(0, l.find(' ')));
        return ports;
    }

    std::string m_base;
    std::unique_ptr<LoopbackServer> m_server;
    test::EventRecorder m_events;
    HttpClient m_http;
};

TEST_F(HttpTest, DownloadsOverOneKeptConnection) {
    EXPECT_EQ(m_http.Download(m_base + "/files/a.bin", m_out + "/a.bin"), 1) << m_http.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/a.bin"), m_big);
    EXPECT_TRUE(m_events.risingTo100());
    m_http.SetExpectedSha256(kAbcSha);
    EXPECT_EQ(m_http.Download(m_base + "/redirect?to=/files/files/abc.txt", m_out + "/abc.txt"), 1)
        << m_http.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/abc.txt"), "abc");
    const auto ports = clientPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_TRUE(ports[0] == ports[1] && ports[1] == ports[2]);
}

TEST_F(HttpTest, CookiesAreStoredPrivatelyAndSentBack) {
    const std::string cookies = m_dir + "cookies";
    ::mkdir(cookies.c_str(), 0700);
    m_http.SetCookieFolder(cookies);
    ASSERT_EQ(m_http.Download(m_base + "/cookie/set?session=abc123", m_out + "/set"), 1)
        << m_http.GetLastErrorText();
    struct stat st {};
    ASSERT_EQ(::stat((cookies + "/cookies.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(cookies + "/cookies.txt").find("session\tabc123"), std::string::npos);

    // A new client (the next run) reads them from the folder and sends them back.
    HttpClient next(m_options);
    next.SetCookieFolder(cookies + "/");
    EXPECT_EQ(next.Download(m_base + "/cookie/check?session=abc123", m_out + "/check"), 1)
        << next.GetLastErrorText();
    HttpClient without(m_options);
    EXPECT_EQ(without.Download(m_base + "/cookie/check?session=abc123", m_out + "/check2"), 0);
    EXPECT_NE(without.GetLastErrorText().find("HTTP 403"), std::string::npos) << without.GetLastErrorText();
}

class HttpFailureTest : public HttpTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(HttpFailureTest, LeavesNoFile) {
    const FailCase& c = GetParam();
    std::string address = c.remote;
    if (address.rfind("/", 0) == 0) address = m_base + address;
    m_http.SetExpectedSha256(c.sha);
    if (c.size >= 0) m_http.SetExpectedSize(static_cast<uint64_t>(c.size));
    EXPECT_EQ(m_http.Download(address, m_out + "/" + c.local), 0);
    const std::string text = m_http.GetLastErrorText();
    EXPECT_NE(text.find(c.expectInText), std::string::npos) << text;
    // Nothing under the final name, nor a part: none of these may pass on a later call.
    EXPECT_TRUE(listFolder(m_out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFailureTest,
    ::testing::Values(FailCase{"NotFound", "/files/nope.bin", "nope.bin", "", "HTTP 404 Not Found"},
                      FailCase{"ServerError", "/status/500", "x", "", "HTTP 500"},
                      FailCase{"RedirectToFtp", "/redirect?to=ftp://127.0.0.1/x", "x", "", "Download failed"},
                      FailCase{"FileScheme", "file:///etc/hostname", "x", "", "only http and https"},
                      FailCase{"LineBreak", "/files/a.bin\r\nX-Evil: 1", "x", "", "not a valid address"}),
    [](const auto& p) { return std::string(p.param.name); });

// As FtpTest.FetchToMemoryIsBoundedAndWritesNothing; redirects are followed as for Download.
TEST_F(HttpTest, DownloadToMemoryIsBoundedAndWritesNothing) {
    std::string out;
    EXPECT_EQ(m_http.DownloadToMemory(m_base + "/redirect?to=/files/files/abc.txt", 3, out), 1)
        << m_http.GetLastErrorText();
    EXPECT_EQ(out, "abc");
    const struct {
        const char* path;
        uint64_t limit;
        std::string text;
    } refused[] = {
        {"/files/a.bin", m_big.size() - 1,
         "DownloadToMemory failed for " + m_base + "/files/a.bin: larger than the limit of " +
             std::to_string(m_big.size() - 1) + " bytes"},
        {"/files/nope.bin", 100, "HTTP 404"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        out = "old";
        EXPECT_EQ(m_http.DownloadToMemory(m_base + c.path, c.limit, out), 0);
        EXPECT_NE(m_http.GetLastErrorText().find(c.text), std::string::npos) << m_http.GetLastErrorText();
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(m_http.DownloadToMemory(m_base + "/files/a.bin", m_big.size(), out), 1);
    EXPECT_EQ(out, m_big);
    EXPECT_TRUE(m_events.progress.empty());
    EXPECT_TRUE(listFolder(m_out).empty());
    m_events.abortWhen = [] { return true; };
    out = "old";
    EXPECT_EQ(m_http.DownloadToMemory(m_base + "/drip/drip.bin", 100, out), 0);
    EXPECT_GT(m_events.checks, 0);
    EXPECT_EQ(out, "");
}

TEST_F(HttpTest, AbortFromAbortCheckStopsAndKeepsOnlyThePart) {
    m_events.abortWhen = [this] { return !m_events.progress.empty() && m_events.progress.back() >= 1; };
    EXPECT_EQ(m_http.Download(m_base + "/slow/slow.bin", m_out + "/slow.bin"), 0);
    EXPECT_NE(m_http.GetLastErrorText().find("aborted"), std::string::npos) << m_http.GetLastErrorText();
    EXPECT_LT(m_events.progress.back(), 50);
    EXPECT_GT(m_events.checks, 0);
    EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{".slow.bin.part", ".slow.bin.part.json"}));
    m_events.abortWhen = [] { return false; };
    EXPECT_EQ(m_http.Download(m_base + "/files/a.bin", m_out + "/a.bin"), 1) << m_http.GetLastErrorText();
}

}  // namespace
}  // namespace vutra::net
