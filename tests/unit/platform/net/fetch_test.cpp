// fetchText and XmlElement::FetchFromUrl against servers on 127.0.0.1.

#include "platform/net/Fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "LoopbackHttp.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "platform/xml/XmlElement.h"

using vutra::net::fetchText;

namespace {

std::atomic<int> g_alwaysBusyAsked{0};

const std::string kGoodDoc = "<?xml version=\"1.0\"?><ftp><host>H</host><userid>U</userid><pw>P</pw></ftp>";

void routes(httplib::Server& s, const std::string& selfBase) {
    s.Get("/good",
          [](const httplib::Request&, httplib::Response& r) { r.set_content(kGoodDoc, "text/xml"); });
    s.Get("/bad", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<ftp><host>H</host><userid>", "text/xml");
    });
    s.Get("/error", [](const httplib::Request&, httplib::Response& r) {
        r.status = 500;
        r.set_content(kGoodDoc, "text/xml");  // a body that would parse must still not count
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(vutra::net::kFetchMaxBytes + 1, 'x'), "text/plain");
    });
    s.Get("/limit", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(vutra::net::kFetchMaxBytes, 'x'), "text/plain");
    });
    s.Get("/to-good",
          [selfBase](const httplib::Request&, httplib::Response& r) { r.set_redirect(selfBase + "/good"); });
    s.Get("/to-ftp",
          [](const httplib::Request&, httplib::Response& r) { r.set_redirect("ftp://127.0.0.1/ftp.xml"); });
    s.Get("/to-file",
          [](const httplib::Request&, httplib::Response& r) { r.set_redirect("file:///etc/hostname"); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/loop"); });
    // Busy at the first request of each pair, with a Retry-After of 1 s.
    s.Get("/busy-once", [](const httplib::Request&, httplib::Response& r) {
        static std::atomic<int> asked{0};
        if (asked++ % 2 == 0) {
            r.status = 503;
            r.set_header("Retry-After", "1");
            return;
        }
        r.set_content(kGoodDoc, "text/xml");
    });
    s.Get("/always-busy", [](const httplib::Request&, httplib::Response& r) {
        ++g_alwaysBusyAsked;
        r.status = 429;
        r.set_header("Retry-After", "1");
    });
}

using vutra::test::deadPort;

class Fetch : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_server = std::make_unique<vutra::test::LoopbackHttp<>>();
        s_host = s_server->host();
        routes(s_server->server(), "http://" + s_host);
        ASSERT_TRUE(s_server->start());
    }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override { m_options.siteScheme = "http"; }
    static std::string url(const std::string& path) { return "http://" + s_host + path; }
    std::optional<std::string> fetch(const std::string& address) const {
        return fetchText(address, m_options);
    }

    vutra::net::TransferOptions m_options;

    static inline std::unique_ptr<vutra::test::LoopbackHttp<>> s_server;
    static inline std::string s_host;
};

TEST_F(Fetch, GivesTheBodyOfAGoodAnswer) {
    EXPECT_EQ(fetch(url("/good")), kGoodDoc);
    EXPECT_EQ(fetch(url("/to-good")), kGoodDoc);
    EXPECT_EQ(fetch(url("/limit"))->size(), vutra::net::kFetchMaxBytes);
}

// Each failure gives none, and says why: the server's status, the library's own text, or the
// refused redirect.
TEST_F(Fetch, GivesNoneOnAnyFailure) {
    const struct {
        const char* what;
        std::string address;
        std::string failure;  // what the failure's text begins with
    } cases[] = {
        {"dead port", "http://127.0.0.1:" + std::to_string(deadPort()) + "/good",
         "Couldn't connect to server"},
        {"404", url("/missing"), "the server answered HTTP 404"},
        {"500 with a body", url("/error"), "the server answered HTTP 500"},
        {"body over the limit", url("/big"), "the answer is larger than 1048576 bytes"},
        {"redirect to ftp", url("/to-ftp"), "a redirect to an address that is not allowed"},
        {"redirect to file", url("/to-file"), "a redirect to an address that is not allowed"},
        {"redirect loop", url("/loop"), "a redirect to an address that is not allowed"},
        {"ftp scheme", "ftp://" + s_host + "/good", "Unsupported protocol"},
        {"no host", "http:///oth/sec/ftp.xml", "Couldn't resolve host name"},
        {"line break in the address", url("/good\r\nX-Injected: 1"), "URL"},
    };
    for (const auto& c : cases) {
        std::string failure;
        EXPECT_FALSE(fetchText(c.address, m_options, &failure).has_value()) << c.what;
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.what << ": " << failure;
    }
}

// A busy answer is asked again once, after its Retry-After (1 s here), within the one fetch.
TEST_F(Fetch, ABusySiteIsAskedAgainOnce) {
    EXPECT_EQ(fetch(url("/busy-once")), kGoodDoc);
    std::string failure;
    const int before = g_alwaysBusyAsked;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetchText(url("/always-busy"), m_options, &failure).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(g_alwaysBusyAsked - before, 2);
    EXPECT_EQ(failure, "the server answered HTTP 429");
}

// Through a proxy that refuses the tunnel, the proxy's answer is the reason.
TEST_F(Fetch, ARefusedTunnelIsNamed) {
    const vutra::test::TempDir dir;
    const vutra::test::ServerProcess proxy("proxy_server.py",
                                           {"--refuse", "--log", dir.path() + "proxy.log"});
    ASSERT_GT(proxy.port(), 0);
    ::setenv("https_proxy", ("http://" + proxy.hostPort()).c_str(), 1);
    std::string failure;
    EXPECT_FALSE(fetchText("https://127.0.0.1:" + std::to_string(deadPort()) + "/good", m_options, &failure));
    ::unsetenv("https_proxy");
    EXPECT_EQ(failure, "the proxy refused the tunnel (HTTP 403)");
}

TEST_F(Fetch, FetchFromUrlParsesOrGivesNull) {
    auto inet = vutra::xml::XmlElement::create();
    auto doc = inet->FetchFromUrl(s_host + "/good", m_options);
    ASSERT_TRUE(doc);
    auto pw = doc->ChildByTag("pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->GetContent(), "P");

    std::string failure;
    EXPECT_FALSE(inet->FetchFromUrl(s_host + "/bad", m_options, &failure)) << "malformed XML";
    EXPECT_EQ(failure, "the answer is not an XML document");
    EXPECT_FALSE(inet->FetchFromUrl(s_host + "/missing", m_options)) << "404";
    EXPECT_FALSE(inet->FetchFromUrl("127.0.0.1:" + std::to_string(deadPort()) + "/good", m_options))
        << "dead port";

    const vutra::net::TransferOptions https;  // the default scheme: a plain HTTP server cannot answer it
    EXPECT_FALSE(inet->FetchFromUrl(s_host + "/good", https));
}

// HTTPS: the peer's certificate is checked, and ca_file adds an authority to trust.
TEST(FetchTls, ChecksTheCertificateAndTrustsCaFile) {
    const std::string cert = vutra::test::certificate().cert;
    vutra::test::LoopbackHttp<httplib::SSLServer> server(cert.c_str(),
                                                         vutra::test::certificate().key.c_str());
    server.server().Get(
        "/good", [](const httplib::Request&, httplib::Response& r) { r.set_content(kGoodDoc, "text/xml"); });
    ASSERT_TRUE(server.start());
    const std::string address = "https://" + server.host() + "/good";
    const vutra::test::TempDir dir;

    vutra::net::TransferOptions options;
    EXPECT_FALSE(fetchText(address, options).has_value()) << "untrusted certificate";
    options.caFile = cert;
    EXPECT_EQ(fetchText(address, options), kGoodDoc);
    options.caFile = dir.path() + "missing.pem";
    EXPECT_FALSE(fetchText(address, options).has_value()) << "unreadable ca_file";
}

}  // namespace
