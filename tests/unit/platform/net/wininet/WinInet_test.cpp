// The Internet-call layer: connection-state flags, certificate checks and their error codes.

#include "platform/net/wininet/WinInet.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "LoopbackHttp.h"
#include "ScriptServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "httpclient/cHTTP2XML.h"
#include "platform/fs/Files.h"
#include "platform/net/HttpResume.h"
#include "platform/net/PartRecord.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"

namespace vutra::wininet {
namespace {

namespace stdfs = std::filesystem;

TEST(ConnectedState, FlagsFromInterfacesAndProxy) {
    const InterfaceState lo{"lo", true, true, false, true};
    const InterfaceState eth{"eth0", true, false, false, true};
    const InterfaceState ethDown{"eth1", false, false, false, true};
    const InterfaceState ethNoAddr{"eth2", true, false, false, false};
    const InterfaceState ppp{"ppp0", true, false, true, true};
    const InterfaceState tun{"tun0", true, false, true, true};  // point-to-point but not a modem
    const struct {
        const char* what;
        ConnectionFacts facts;
        uint32_t flags;
        bool online;
    } cases[] = {
        {"nothing", {{}, false, false}, 0, false},
        {"loopback only", {{lo}, false, false}, 0, false},
        {"lan behind proxy",
         {{lo, eth}, true, false},
         INTERNET_CONNECTION_LAN | INTERNET_CONNECTION_PROXY,
         true},
        {"down or no address", {{ethDown, ethNoAddr}, false, false}, 0, false},
        {"modem", {{lo, ppp}, false, true}, INTERNET_CONNECTION_MODEM | INTERNET_RAS_INSTALLED, true},
        {"tunnel counts as lan", {{tun}, false, false}, INTERNET_CONNECTION_LAN, true},
        {"offline with ras", {{lo}, false, true}, INTERNET_RAS_INSTALLED, false},
        {"proxy alone is not online", {{lo}, true, false}, INTERNET_CONNECTION_PROXY, false},
    };
    for (const auto& tc : cases) {
        uint32_t flags = 0xFF;
        EXPECT_EQ(connectedStateFrom(tc.facts, flags), tc.online) << tc.what;
        EXPECT_EQ(flags, tc.flags) << tc.what;
    }
}

TEST(InternetCalls, ConnectContactsNobodyAndSendReportsTheCode) {
    const HINTERNET session = InternetOpen("agent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, 0);
    const struct {
        const char* host;
        uint32_t sendError;
    } cases[] = {
        {"name.invalid", ERROR_INTERNET_NAME_NOT_RESOLVED},
        {"user@127.0.0.1", ERROR_INTERNET_NAME_NOT_RESOLVED},  // nothing but a name and a port
        {"127.0.0.1:notaport", ERROR_INTERNET_NAME_NOT_RESOLVED},
    };
    for (const auto& tc : cases) {
        const HINTERNET c =
            InternetConnect(session, tc.host, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        ASSERT_NE(c, 0) << tc.host;
        const HINTERNET r = HttpOpenRequest(c, "GET", "/", "HTTP/1.0", nullptr, nullptr, 0, 0);
        ASSERT_NE(r, 0) << tc.host;
        EXPECT_FALSE(HttpSendRequest(r, nullptr, 0, nullptr, 0)) << tc.host;
        EXPECT_EQ(GetLastError(), tc.sendError) << tc.host;
        char buf[16];
        uint32_t len = sizeof buf;
        EXPECT_FALSE(HttpQueryInfo(r, HTTP_QUERY_STATUS_CODE, buf, &len, nullptr));
        EXPECT_TRUE(InternetCloseHandle(r));
        EXPECT_TRUE(InternetCloseHandle(c));
    }
    EXPECT_FALSE(InternetCloseHandle(session + 1000));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(InternetCloseHandle(session));
}

// A TLS server whose certificate names 127.0.0.1 only, made fresh for the run.
class SecureRequest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        const auto& tls = vutra::test::certificate();
        s_secure =
            std::make_unique<test::LoopbackHttp<httplib::SSLServer>>(tls.cert.c_str(), tls.key.c_str());
        s_secure->server().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("over tls", "text/plain");
        });
        // Plain HTTP beside it, to redirect up and down.
        s_plain = std::make_unique<test::LoopbackHttp<>>();
        s_secure->server().Get("/down", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://" + s_plain->host() + "/plain");
        });
        s_plain->server().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("plain", "text/plain");
        });
        s_plain->server().Get("/up", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://" + s_secure->host() + "/secret");
        });
        s_plain->server().Get(
            "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        ASSERT_TRUE(s_secure->start());
        ASSERT_TRUE(s_plain->start());
        s_port = s_secure->port();
        s_plainPort = s_plain->port();
    }
    static void TearDownTestSuite() {
        s_plain.reset();
        s_secure.reset();
    }
    void SetUp() override { ui::setFrontEnd(std::make_unique<ui::FrontEnd>()); }

    static std::string certFile() { return vutra::test::certificate().cert; }

    static inline std::unique_ptr<test::LoopbackHttp<httplib::SSLServer>> s_secure;
    static inline std::unique_ptr<test::LoopbackHttp<>> s_plain;
    static inline int s_port = 0;
    static inline int s_plainPort = 0;
    test::TempDir m_tmp;
};

TEST_F(SecureRequest, CertificateIsChecked) {
    const std::string port = std::to_string(s_port);
    const struct {
        const char* what;
        bool trustCert;
        std::string host;
        std::string description;  // empty: the answer comes back
    } cases[] = {
        {"trusted", true, "127.0.0.1:" + port, ""},
        {"unknown authority", false, "127.0.0.1:" + port, "HttpSendRequest call failed; Error code: 12045."},
        {"name mismatch", true, "localhost:" + port, "HttpSendRequest call failed; Error code: 12038."},
    };
    for (const auto& tc : cases) {
        Settings s;
        if (tc.trustCert) s.caFile = certFile();
        setSettings(s);
        const std::string errorFile = fs::programFolder() + "err_http_request_send.xml";
        stdfs::remove(errorFile);
        cHTTP2XML c;
        c.URL("http://" + tc.host + "/secret");  // the scheme is dropped; Secure decides
        c.Secure(true);
        c.IsGet(true);
        const std::string doc = c.RequestSend("");
        if (tc.description.empty()) {
            EXPECT_NE(doc.find("<StatusCode>200</StatusCode>"), std::string::npos) << tc.what;
            EXPECT_EQ(c.ResponseReceive(), "over tls");
        } else {
            EXPECT_EQ(doc, "") << tc.what;
            auto err = xml::XmlElement::create();
            err->LoadFromFile(errorFile);
            EXPECT_EQ(err->GetItem("description"), tc.description) << tc.what;
        }
        stdfs::remove(errorFile);
    }
}

TEST_F(SecureRequest, RedirectsGoUpToHttpsNeverDown) {
    Settings s;
    s.caFile = certFile();
    setSettings(s);
    const std::string errorFile = fs::programFolder() + "err_http_request_send.xml";
    const std::string dest = m_tmp.path() + "download.bin";
    const struct {
        const char* what;
        bool secure;
        int port;
        const char* path;
        const char* body;  // null: refused
    } cases[] = {
        {"http up to https", false, s_plainPort, "/up", "over tls"},
        {"https down to http", true, s_port, "/down", nullptr},
        {"a loop", false, s_plainPort, "/loop", nullptr},
    };
    for (const auto& tc : cases) {
        stdfs::remove(errorFile);
        stdfs::remove(dest);
        const std::string target = "127.0.0.1:" + std::to_string(tc.port) + tc.path;
        cHTTP2XML c;
        c.URL(target);
        c.Secure(tc.secure);
        c.IsGet(true);
        const std::string doc = c.RequestSend("");
        const bool downloaded = c.DownloadFile((tc.secure ? "https://" : "http://") + target, dest);
        if (tc.body) {
            EXPECT_NE(doc.find("<StatusCode>200</StatusCode>"), std::string::npos) << tc.what;
            EXPECT_EQ(c.ResponseReceive(), tc.body) << tc.what;
            EXPECT_TRUE(downloaded) << tc.what;
            EXPECT_EQ(vutra::test::readFile(dest), tc.body) << tc.what;
        } else {
            EXPECT_EQ(doc, "") << tc.what;
            auto err = xml::XmlElement::create();
            err->LoadFromFile(errorFile);
            EXPECT_EQ(err->GetItem("description"), "HttpSendRequest call failed; Error code: 12156.")
                << tc.what;
            EXPECT_FALSE(downloaded) << tc.what;
            EXPECT_FALSE(stdfs::exists(dest)) << tc.what;
        }
    }
    stdfs::remove(errorFile);
}

TEST_F(SecureRequest, SecureToPlainServerFails) {
    // A plain HTTP port does not speak TLS: the send fails rather than falling back.
    test::LoopbackHttp<> plain;
    plain.server().Get(
        "/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    ASSERT_TRUE(plain.start());
    Settings s;
    setSettings(s);
    cHTTP2XML c;
    c.URL(plain.host() + "/");
    c.Secure(true);
    c.IsGet(true);
    EXPECT_EQ(c.RequestSend(""), "");
    stdfs::remove(fs::programFolder() + "err_http_request_send.xml");
}

// Through a proxy the URL download takes the server's answer, never the proxy's to the tunnel
// request. A tunnel the proxy refuses by its policy is asked for once; a proxy that cannot reach
// the server (503) is asked again, like a server that says "not now".
// A proxy for each code, and the 503 waits the back-off (about 1 s) before it is asked again.
TEST_F(SecureRequest, ThroughAProxyOnlyTheServerAnswersTheUrlDownload) {
    net::TransferOptions options;
    options.caFile = certFile();
    options.retries = 1;
    setTransferOptions(options);
    const std::string target = "127.0.0.1:" + std::to_string(s_port);
    const struct {
        const char* refusal;  // empty: the proxy opens the tunnel
        const char* path;
        int32_t result;
        size_t connects;
    } cases[] = {
        {"", "/secret", S_OK, 1},
        {"", "/missing", INET_E_RESOURCE_NOT_FOUND,
         1},  // the proxy's "200 Connection established" is no file
        {"403", "/secret", INET_E_CANNOT_CONNECT, 1},
        {"503", "/secret", INET_E_CANNOT_CONNECT, 2},
    };
    for (const auto& c : cases) {
        const std::string log = m_tmp.path() + "proxy" + c.refusal + (c.path + 1);
        std::vector<std::string> args{"--log", log};
        if (*c.refusal) args.insert(args.end(), {"--refuse", "--refuse-code", c.refusal});
        const test::ServerProcess proxy("proxy_server.py", args);
        ASSERT_GT(proxy.port(), 0);
        ::setenv("https_proxy", ("http://" + proxy.hostPort()).c_str(), 1);
        ::unsetenv("no_proxy");
        const auto connects = [&] {
            size_t n = 0;
            for (const auto& line : vutra::test::readLines(log))
                n += line.rfind("CONNECT " + target + " ", 0) == 0;
            return n;
        };
        const std::string dest = m_tmp.path() + "download" + c.refusal + (c.path + 1);
        EXPECT_EQ(URLDownloadToFile(nullptr, "https://" + target + c.path, dest, 0, nullptr), c.result)
            << c.refusal << c.path;
        EXPECT_EQ(connects(), c.connects) << c.refusal << c.path;
        EXPECT_EQ(stdfs::exists(dest), c.result == S_OK) << c.refusal << c.path;
        if (c.result == S_OK) {
            EXPECT_EQ(vutra::test::readFile(dest), "over tls");
        }

        ::unsetenv("https_proxy");
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
}

// A record planted beside the destination whose ETag would end the If-Range line and add lines of
// its own: the URL download does not use it, sends only its own lines, and the file comes whole.
TEST(UrlDownload, AStoredValidatorNeverAddsLinesToTheRequest) {
    net::TransferOptions options;
    options.retries = 0;
    setTransferOptions(options);
    const std::string whole(1000, 'w');
    std::mutex lock;
    std::vector<std::string> requests;
    test::ScriptServer server;
    server.on("/x", [&](test::ScriptServer::Conn& conn) {
        {
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(conn.request());
        }
        conn.send(test::answerHead("200 OK", {"Content-Length: 1000", "ETag: \"e1\""}) + whole);
    });
    vutra::test::TempDir tmp;
    const std::string url = "http://" + server.host() + "/x";
    vutra::test::writeFile(tmp.path() + ".x.part", std::string(400, 'w'));
    vutra::test::writeFile(
        tmp.path() + ".x.part.json",
        net::formatPartRecord(net::PartRecord{
            net::PartSource{net::addressDigest(url), 1000, "", "\"e1\"\r\nX-Injected: yes\r\nHost: evil"},
            400, 1797498000}));
    ASSERT_EQ(URLDownloadToFile(nullptr, url, tmp.path() + "x", 0, nullptr), S_OK);
    EXPECT_EQ(vutra::test::readFile(tmp.path() + "x"), whole);
    EXPECT_EQ(vutra::test::listFolder(tmp.path()), std::vector<std::string>{"x"});
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(requests.size(), 1u);
    for (const char* injected : {"X-Injected", "evil", "If-Range", "Range:"})
        EXPECT_EQ(requests[0].find(injected), std::string::npos) << injected << "\n" << requests[0];
}

}  // namespace
}  // namespace vutra::wininet
