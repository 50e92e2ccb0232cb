// fetchText and XmlElement::FetchFromUrl against servers on 127.0.0.1.

#include "platform/net/Fetch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "LoopbackHttp.h"
#include "TestSupport.h"
#include "platform/xml/XmlElement.h"

using vutra::net::fetchText;

namespace {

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

TEST_F(Fetch, GivesNoneOnAnyFailure) {
    const std::pair<const char*, std::string> cases[] = {
        {"dead port", "http://127.0.0.1:" + std::to_string(deadPort()) + "/good"},
        {"404", url("/missing")},
        {"500 with a body", url("/error")},
        {"body over the limit", url("/big")},
        {"redirect to ftp", url("/to-ftp")},
        {"redirect to file", url("/to-file")},
        {"redirect loop", url("/loop")},
        {"ftp scheme", "ftp://" + s_host + "/good"},
        {"no host", "http:///oth/sec/ftp.xml"},
        {"line break in the address", url("/good\r\nX-Injected: 1")},
    };
    for (const auto& [what, address] : cases) EXPECT_FALSE(fetch(address).has_value()) << what;
}

TEST_F(Fetch, FetchFromUrlParsesOrGivesNull) {
    auto inet = vutra::xml::XmlElement::create();
    auto doc = inet->FetchFromUrl(s_host + "/good", m_options);
    ASSERT_TRUE(doc);
    auto pw = doc->ChildByTag("pw");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->GetContent(), "P");

    EXPECT_FALSE(inet->FetchFromUrl(s_host + "/bad", m_options)) << "malformed XML";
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
