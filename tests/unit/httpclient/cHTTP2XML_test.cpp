// cHTTP2XML against a real loopback server: what the server received, the answer's description,
// the body, the error file and the URL download.

#include "httpclient/cHTTP2XML.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "LoopbackHttp.h"
#include "ScriptServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "platform/fs/Exit.h"
#include "platform/fs/Files.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"

namespace vutra {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAccount = "velmora-svc1";
const std::string kAccountAuth = "Basic dmVsbW9yYS1zdmMxOnZlbG1vcmEtc3ZjMQ==";  // kAccount:kAccount
const std::string kAccept =
    "text/xml, image/gif, image/x-xbitmap, image/jpeg, image/ico, image/pjpeg, application/vnd.";

struct Seen {
    std::string method, path, version, body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

// The hourglass calls, to check that every way out of a send restores the pointer.
class RecordingFrontEnd : public ui::FrontEnd {
  public:
    void drawMousePointer(bool busy) override { calls.push_back(busy); }
    std::vector<bool> calls;
};

using test::deadPort;
using test::readFile;

// One element of the response description.
std::string element(const std::string& doc, const std::string& tag) {
    const auto b = doc.find("<" + tag + ">");
    const auto e = doc.find("</" + tag + ">");
    if (b == std::string::npos || e == std::string::npos) return "<missing>";
    return doc.substr(b + tag.size() + 2, e - b - tag.size() - 2);
}

class HTTP2XMLTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        s_loopback = std::make_unique<test::LoopbackHttp<>>();
        httplib::Server& server = s_loopback->server();
        auto record = [](const httplib::Request& req) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_seen.push_back({req.method, req.path, req.version, req.body, req.headers});
        };
        auto echo = [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
            res.set_header("Server", "loopback & <test>");
            res.set_content("<ok/>", "text/xml");
        };
        server.Get("/echo", echo);
        server.Post("/echo", echo);
        server.Get("/", echo);
        server.Get(R"(/status/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = std::stoi(req.matches[1]);
            res.set_content("status", "text/plain");
        });
        server.Get("/auth", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (req.get_header_value("Authorization") == kAccountAuth && !s_alwaysChallenge) {
                res.set_content("welcome", "text/plain");
            } else {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"updates\"");
                res.set_content("who are you", "text/plain");
            }
        });
        server.Get(R"(/server/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_header("Server", std::string(std::stoul(req.matches[1]), 's'));
            res.set_content("x", "text/plain");
        });
        server.Get("/big", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(bigBody(), "application/octet-stream");
        });
        server.Get("/empty", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("", "text/plain");
        });
        ASSERT_TRUE(s_loopback->start());
        s_port = s_loopback->port();
    }

    static void TearDownTestSuite() { s_loopback.reset(); }

    void SetUp() override {
        auto fe = std::make_unique<RecordingFrontEnd>();
        m_frontEnd = fe.get();
        ui::setFrontEnd(std::move(fe));
        Settings s;
        s.httpDefaultHost = host();
        s.challengeAccount = kAccount;
        setSettings(s);
        stdfs::remove(errorFile());
        std::lock_guard<std::mutex> lock(s_mutex);
        s_seen.clear();
        s_alwaysChallenge = false;
    }

    void TearDown() override { stdfs::remove(errorFile()); }

    static std::string host() { return "127.0.0.1:" + std::to_string(s_port); }
    static std::string errorFile() { return fs::programFolder() + "err_http_request_send.xml"; }
    static std::string bigBody() {
        std::string b;
        for (int i = 0; b.size() < 5000; ++i) b += std::to_string(i) + ",";
        return b;
    }
    static std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_seen;
    }

    static inline std::unique_ptr<test::LoopbackHttp<>> s_loopback;
    static inline int s_port = 0;
    static inline std::mutex s_mutex;
    static inline std::vector<Seen> s_seen;
    static inline bool s_alwaysChallenge = false;
    RecordingFrontEnd* m_frontEnd = nullptr;
    test::TempDir m_tmp;
    const stdfs::path m_dir = m_tmp.path();
};

TEST_F(HTTP2XMLTest, NewObjectDefaults) {
    cHTTP2XML c;
    EXPECT_EQ(c.ContentType(), "text/xml");
    EXPECT_FALSE(c.IsGet());
    EXPECT_FALSE(c.Secure());
    EXPECT_EQ(c.TimeoutConnection(), 5000);
    EXPECT_EQ(c.URL(), "");
    EXPECT_EQ(c.UserName(), "");
    EXPECT_EQ(c.Password(), "");
}

TEST_F(HTTP2XMLTest, UrlSetterDropsSchemesInOrder) {
    const struct {
        const char* in;
        const char* stored;
    } cases[] = {
        {"http://host/x", "host/x"},
        {"https://host/x", "host/x"},
        {"http://https://host/x", "host/x"},
        {"https://http://host", "http://host"},
        {"HTTP://host", "HTTP://host"},
        {"host", "host"},
        {"", ""},
    };
    for (const auto& tc : cases) {
        cHTTP2XML c;
        c.URL(tc.in);
        EXPECT_EQ(c.URL(), tc.stored) << tc.in;
        EXPECT_FALSE(c.Secure()) << tc.in;
    }
}

TEST_F(HTTP2XMLTest, GetSendsFixedHeadersAndNoBody) {
    cHTTP2XML c;
    c.URL("http://" + host() + "/echo");
    c.IsGet(true);
    const std::string doc = c.RequestSend("ignored for GET");

    const auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, "GET");
    EXPECT_EQ(s[0].path, "/echo");
    EXPECT_EQ(s[0].version, "HTTP/1.0");
    EXPECT_EQ(s[0].body, "");
    EXPECT_EQ(s[0].header("Content-Type"), "text/xml");
    EXPECT_EQ(s[0].header("Accept"), kAccept);
    EXPECT_EQ(s[0].header("Accept-Language"), "en");
    EXPECT_EQ(s[0].header("Connection"), "Keep-Alive");
    EXPECT_EQ(s[0].header("User-Agent"), "http sample");
    EXPECT_EQ(s[0].header("APPID"), "<absent>");

    // Fifteen element lines in order, every line ending in CR LF, values unescaped.
    static const std::regex kShape(
        "<http>\r\n"
        "     <ContentType>[^\r\n]*</ContentType>\r\n     <ContentLength>[^\r\n]*</ContentLength>\r\n"
        "     <LastModified>[^\r\n]*</LastModified>\r\n     <Version>[^\r\n]*</Version>\r\n"
        "     <StatusCode>[^\r\n]*</StatusCode>\r\n     <StatusText>[^\r\n]*</StatusText>\r\n"
        "     <RawHeaders>[^]*</RawHeaders>\r\n     <ResponseHeaders>[^]*</ResponseHeaders>\r\n"
        "     <Forwarded></Forwarded>\r\n     <Server>[^\r\n]*</Server>\r\n"
        "     <RequestMethod></RequestMethod>\r\n     <Pragma></Pragma>\r\n"
        "     <RequestHeaders>[^]*</RequestHeaders>\r\n     <UserAgent>[^\r\n]*</UserAgent>\r\n"
        "     <RequestMethod2>[^\r\n]*</RequestMethod2>\r\n</http>\r\n");
    EXPECT_TRUE(std::regex_match(doc, kShape)) << doc;
    EXPECT_EQ(element(doc, "ContentType"), "text/xml");
    EXPECT_EQ(element(doc, "ContentLength"), "5");
    EXPECT_EQ(element(doc, "LastModified"), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(element(doc, "Version"), "HTTP/1.1");
    EXPECT_EQ(element(doc, "StatusCode"), "200");
    EXPECT_EQ(element(doc, "StatusText"), "OK");
    EXPECT_EQ(element(doc, "Server"), "loopback & <test>");
    EXPECT_EQ(element(doc, "RawHeaders"), element(doc, "ResponseHeaders"));
    EXPECT_EQ(element(doc, "RawHeaders").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(element(doc, "RawHeaders").find("Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n"),
              std::string::npos);
    EXPECT_EQ(element(doc, "UserAgent"), "http sample");
    EXPECT_EQ(element(doc, "RequestMethod2"), "GET");
    const std::string sent = element(doc, "RequestHeaders");
    EXPECT_EQ(sent.rfind("GET /echo HTTP/1.0\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("Content-Type: text/xml\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Accept: " + kAccept + "\r\n"), std::string::npos) << sent;

    EXPECT_EQ(c.ResponseReceive(), "<ok/>");
    EXPECT_FALSE(stdfs::exists(errorFile()));
    EXPECT_EQ(m_frontEnd->calls, (std::vector<bool>{true, false, true, false}));
}

TEST_F(HTTP2XMLTest, PostSendsBodyContentTypeAndAppId) {
    cHTTP2XML c;
    c.URL(host() + "/echo");
    c.ID("abc");
    c.ContentType("application/x-velmora; charset=utf-8");
    const std::string body = "<q>gr\xC3\xBC\xC3\x9F</q>";  // non-ASCII: the whole byte length goes out
    const std::string doc = c.RequestSend(body);

    const auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].method, "POST");
    EXPECT_EQ(s[0].body, body);
    EXPECT_EQ(s[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(s[0].header("Content-Type"), "application/x-velmora; charset=utf-8");
    EXPECT_EQ(s[0].header("APPID"), "abc");
    EXPECT_NE(element(doc, "RequestHeaders").find("APPID:abc\r\n"), std::string::npos) << doc;
    EXPECT_EQ(element(doc, "RequestMethod2"), "POST");

    // An empty POST body is still a POST, of length 0.
    c.RequestSend("");
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].method, "POST");
    EXPECT_EQ(seen()[1].header("Content-Length"), "0");
}

TEST_F(HTTP2XMLTest, EmptyUrlUsesDefaultHost) {
    cHTTP2XML c;
    c.IsGet(true);
    const std::string doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "StatusCode"), "200");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].path, "/");
    EXPECT_EQ(c.URL(), host());
}

TEST_F(HTTP2XMLTest, ErrorStatusesAreAnswersNotFailures) {
    for (int status : {404, 500}) {
        cHTTP2XML c;
        c.URL(host() + "/status/" + std::to_string(status));
        c.IsGet(true);
        const std::string doc = c.RequestSend("");
        EXPECT_EQ(element(doc, "StatusCode"), std::to_string(status));
        EXPECT_EQ(c.ResponseReceive(), "status");
        EXPECT_FALSE(stdfs::exists(errorFile())) << status;
    }
}

TEST_F(HTTP2XMLTest, ChallengeAnsweredWithAccountAtDefaultHost) {
    cHTTP2XML c;
    c.URL(host() + "/auth");
    c.IsGet(true);
    const std::string doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "StatusCode"), "200");
    EXPECT_EQ(c.ResponseReceive(), "welcome");
    const auto s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].header("Authorization"), "<absent>");
    EXPECT_EQ(s[1].header("Authorization"), kAccountAuth);
    // The description shows the request as sent, the credential masked.
    EXPECT_NE(element(doc, "RequestHeaders").find("Authorization: Basic ********\r\n"), std::string::npos)
        << doc;
    EXPECT_EQ(doc.find(kAccountAuth.substr(6)), std::string::npos) << doc;
}

TEST_F(HTTP2XMLTest, ChallengeAnsweredWithinOneSendByTheConnectionCredentials) {
    cHTTP2XML c;
    c.URL("localhost:" + std::to_string(s_port) + "/auth");
    c.UserName(kAccount);
    c.Password(kAccount);
    c.IsGet(true);
    const std::string doc = c.RequestSend("");
    // The library asked without them, then answered the challenge: the send returns that answer.
    EXPECT_EQ(element(doc, "StatusCode"), "200") << doc;
    EXPECT_EQ(c.ResponseReceive(), "welcome");
    EXPECT_EQ(seen().size(), 2u);
    EXPECT_NE(element(doc, "RequestHeaders").find("Authorization: Basic ********\r\n"), std::string::npos)
        << doc;
}

TEST_F(HTTP2XMLTest, ChallengeNotAnsweredOverPlainHttpElsewhere) {
    cHTTP2XML c;
    c.URL("localhost:" + std::to_string(s_port) + "/auth");  // not the default host
    c.IsGet(true);
    const std::string doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "StatusCode"), "401");
    const auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].header("Authorization"), "<absent>");
    EXPECT_FALSE(stdfs::exists(errorFile()));
}

TEST_F(HTTP2XMLTest, ChallengeAnswersAreBounded) {
    s_alwaysChallenge = true;
    cHTTP2XML c;
    c.URL(host() + "/auth");
    c.IsGet(true);
    const std::string doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "StatusCode"), "401");
    EXPECT_EQ(seen().size(), 3u);  // the request and two answers to its challenge
}

TEST_F(HTTP2XMLTest, DeadPortFailsAtSendAndWritesErrorFile) {
    cHTTP2XML c;
    const std::string url = "127.0.0.1:" + std::to_string(deadPort()) + "/x";
    c.URL(url);
    c.Password("s3cret-pw");
    EXPECT_EQ(c.RequestSend("body"), "");
    EXPECT_EQ(m_frontEnd->calls, (std::vector<bool>{true, false}));

    const std::string text = readFile(errorFile());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    auto doc = xml::XmlElement::create();
    ASSERT_NE(doc->LoadFromText(text), 0);
    EXPECT_EQ(doc->ChildCount(), 4);
    const char* tags[] = {"url", "headers", "description", "last_dll_error"};
    const std::string texts[] = {url, "", "HttpSendRequest call failed; Error code: 12029.", "12029"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(doc->GetItem(tags[i]), texts[i]) << tags[i];
    EXPECT_LT(text.find("<url>"), text.find("<headers"));
    EXPECT_LT(text.find("<headers"), text.find("<description>"));
    EXPECT_LT(text.find("<description>"), text.find("<last_dll_error>"));
}

TEST_F(HTTP2XMLTest, TextThatWouldAddToTheRequestFails) {
    {
        // A line break in the host part ends at the connect.
        cHTTP2XML c;
        c.URL("127.0.0.1\r\nX-Evil: 1/x");
        EXPECT_EQ(c.RequestSend(""), "");
        auto doc = xml::XmlElement::create();
        doc->LoadFromFile(errorFile());
        EXPECT_EQ(doc->GetItem("description"), "InternetConnect call failed; Error code: 12005.");
    }
    {
        // A line break in the object path ends at the request's opening.
        cHTTP2XML c;
        c.URL(host() + "/echo\r\nX-Evil: 1");
        EXPECT_EQ(c.RequestSend(""), "");
        auto doc = xml::XmlElement::create();
        doc->LoadFromFile(errorFile());
        EXPECT_EQ(doc->GetItem("description"), "HttpOpenRequest call failed; Error code: 12005.");
    }
    // A line break in a header value fails the send: the header is neither split nor dropped.
    for (const char* field : {"ID", "ContentType"}) {
        cHTTP2XML c;
        c.URL(host() + "/echo");
        c.IsGet(true);
        if (std::string(field) == "ID") {
            c.ID("abc\r\nX-Evil: 1");
        } else {
            c.ContentType("text/xml\nX-Evil: 1");
        }
        EXPECT_EQ(c.RequestSend(""), "") << field;
        auto doc = xml::XmlElement::create();
        doc->LoadFromFile(errorFile());
        EXPECT_EQ(doc->GetItem("description"), "HttpSendRequest call failed; Error code: 12005.") << field;
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(HTTP2XMLTest, ValuesOf1024BytesOrMoreComeBackEmpty) {
    cHTTP2XML c;
    c.IsGet(true);
    c.URL(host() + "/server/1023");
    std::string doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "Server"), std::string(1023, 's'));
    EXPECT_EQ(element(doc, "RawHeaders"), "");  // the whole block is longer
    EXPECT_EQ(element(doc, "ResponseHeaders"), "");
    EXPECT_EQ(element(doc, "ContentType"), "text/plain");

    c.URL(host() + "/server/1024");
    doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "Server"), "");
    EXPECT_EQ(element(doc, "StatusCode"), "200");

    // A long request header block.
    c.URL(host() + "/echo");
    c.ContentType(std::string(1100, 't'));
    doc = c.RequestSend("");
    EXPECT_EQ(element(doc, "RequestHeaders"), "");
    EXPECT_EQ(element(doc, "RequestMethod2"), "GET");
    EXPECT_NE(element(doc, "RawHeaders"), "");
}

TEST_F(HTTP2XMLTest, BodyReadWholeThenEmpty) {
    cHTTP2XML c;
    EXPECT_EQ(c.ResponseReceive(), "");  // no request yet
    c.IsGet(true);
    c.URL(host() + "/big");
    c.RequestSend("");
    EXPECT_EQ(c.ResponseReceive(), bigBody());
    EXPECT_EQ(c.ResponseReceive(), "");
    c.URL(host() + "/empty");
    c.RequestSend("");
    EXPECT_EQ(c.ResponseReceive(), "");
}

// Answers no HTTP library would send. The send returns once the headers are in; each read waits
// for the wire at most the receive time-out (5 s) without a byte.
// Takes about 11 s: the stall waits out the fixed 5 s, and the trickle (6 s) must outlast it.
TEST_F(HTTP2XMLTest, AnswerArrivesWithItsHeadersAndTheBodyWithTheReads) {
    test::ScriptServer server;
    server.on("/cut", [](test::ScriptServer::Conn& c) {
        c.send(test::answerHead("200 OK", {"Content-Length: 10000"}) + std::string(3000, 'c'));
    });
    server.on("/stall", [](test::ScriptServer::Conn& c) {
        if (c.send(test::answerHead("200 OK", {"Content-Length: 10"}) + "ab")) c.pause(8000);
    });
    server.on("/trickle", [](test::ScriptServer::Conn& c) {
        if (!c.send(test::answerHead("200 OK", {"Content-Length: 4"}))) return;
        for (char ch : std::string("drip")) {
            if (!c.pause(1500) || !c.send(std::string(1, ch))) return;
        }
    });
    server.on("/endless", [](test::ScriptServer::Conn& c) {
        if (!c.send(test::answerHead("200 OK", {"Transfer-Encoding: chunked"}))) return;
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'e') + "\r\n";
        while (c.send(chunk)) {
        }
    });
    server.on("/interim", [](test::ScriptServer::Conn& c) {
        if (c.send("HTTP/1.1 102 Processing\r\n\r\n") && c.pause(300))
            c.send(test::answerHead("200 OK", {"Content-Length: 5"}) + "final");
    });
    server.on("/not-http", [](test::ScriptServer::Conn& c) { c.send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"); });
    const size_t cap = 64 * 1024;
    Settings s = settings();
    s.httpMaxBody = cap;
    setSettings(s);

    const struct {
        const char* path;
        std::string body;     // what ResponseReceive gives; "e..." for as many e as the cap allows
        const char* failure;  // the send's error description; null: the answer comes back
    } cases[] = {
        {"/cut", std::string(3000, 'c'), nullptr},  // the bytes that came
        {"/stall", "ab", nullptr},                  // the read gives up after the time-out
        {"/trickle", "drip", nullptr},              // no single wait reached the time-out
        {"/endless", "e...", nullptr},              // kept up to the cap, then the read ends
        {"/interim", "final", nullptr},             // an interim answer is not the answer
        {"/not-http", "", "HttpSendRequest call failed; Error code: 12152."},
    };
    for (const auto& tc : cases) {
        stdfs::remove(errorFile());
        cHTTP2XML c;
        c.URL(server.host() + tc.path);
        c.IsGet(true);
        const auto start = std::chrono::steady_clock::now();
        const std::string doc = c.RequestSend("");
        // Generous: the send waits for the headers only, never for the body's reads (seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << tc.path;
        if (tc.failure) {
            EXPECT_EQ(doc, "") << tc.path;
            auto err = xml::XmlElement::create();
            err->LoadFromFile(errorFile());
            EXPECT_EQ(err->GetItem("description"), tc.failure) << tc.path;
        } else {
            EXPECT_EQ(element(doc, "StatusCode"), "200") << tc.path;
            EXPECT_FALSE(stdfs::exists(errorFile())) << tc.path;
        }
        const std::string body = c.ResponseReceive();
        if (tc.body == "e...") {
            EXPECT_LE(body.size(), cap);
            EXPECT_GT(body.size(), cap - 2048);
            EXPECT_EQ(body, std::string(body.size(), 'e'));
        } else {
            EXPECT_EQ(body, tc.body) << tc.path;
        }
    }
}

// A caller in a process of its own reads a body twenty times the cap: what it keeps, and so its
// memory, stays at the cap.
TEST_F(HTTP2XMLTest, BodyPastTheCapKeepsMemoryBounded) {
    const size_t cap = 1024 * 1024;
    test::ScriptServer server;
    auto body = [](size_t size) {
        return [size](test::ScriptServer::Conn& c) {
            if (!c.send(test::answerHead("200 OK", {"Content-Length: " + std::to_string(size)}))) return;
            const std::string piece(64 * 1024, 'b');
            for (size_t sent = 0; sent < size && c.send(piece.substr(0, size - sent)); sent += piece.size()) {
            }
        };
    };
    server.on("/small", body(1024));
    server.on("/big", body(20 * cap));
    struct Probe {
        std::string status;
        size_t body = 0;
        long peakKiB = 0;
    };
    auto probe = [&](const std::string& path) {
        const auto r =
            test::run({HTTP2XML_BODY, "http://" + server.host() + path}, {{"VUTRA_HTTP_MAX_BODY", "1M"}});
        Probe p;
        std::istringstream out(r.out);
        std::string word;
        out >> word >> p.status >> word >> p.body >> word >> p.peakKiB;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return p;
    };
    const Probe small = probe("/small");
    const Probe big = probe("/big");
    EXPECT_EQ(small.body, 1024u);
    EXPECT_EQ(big.status, "200");
    EXPECT_LE(big.body, cap);
    EXPECT_GT(big.body, cap - 2048);
#ifndef VUTRA_SANITIZE
    // Kept: at most 1 MiB of 20 MiB, beside the library's own buffers.
    EXPECT_LT(big.peakKiB - small.peakKiB, 4 * 1024)
        << small.peakKiB << " KiB, then " << big.peakKiB << " KiB";
#endif
}

TEST_F(HTTP2XMLTest, DownloadFileWholeOrNothing) {
    // Each failure here is about one answer, tried once.
    Settings s = settings();
    s.retries = 0;
    setSettings(s);
    cHTTP2XML c;
    const std::string dest = (m_dir / "big.bin").string();
    EXPECT_TRUE(c.DownloadFile("http://" + host() + "/big", dest));
    EXPECT_EQ(readFile(dest), bigBody());

    // Only a whole file counts: a 200 answer, a valid size, every announced byte.
    test::ScriptServer odd;
    odd.on("/cut", [](test::ScriptServer::Conn& conn) {
        conn.send(test::answerHead("200 OK", {"Content-Length: 10000"}) + std::string(3000, 'c'));
    });
    odd.on("/two-sizes", [](test::ScriptServer::Conn& conn) {
        conn.send(test::answerHead("200 OK", {"Content-Length: 5", "Content-Length: 6"}) + "12345");
    });
    odd.on("/negative-size", [](test::ScriptServer::Conn& conn) {
        conn.send(test::answerHead("200 OK", {"Content-Length: -5"}) + "12345");
    });
    const struct {
        std::string url;
    } failing[] = {
        {"http://" + odd.host() + "/cut"},
        {"http://" + odd.host() + "/two-sizes"},
        {"http://" + odd.host() + "/negative-size"},
        {"http://" + host() + "/status/204"},
        {"http://" + host() + "/status/206"},
        {"http://" + host() + "/status/404"},
        {"http://127.0.0.1:" + std::to_string(deadPort()) + "/x"},
        {"ftp://127.0.0.1/x"},
        {"file:///etc/hostname"},
        {"http://" + host() + "/big\r\nX: y"},
    };
    for (const auto& f : failing) {
        EXPECT_FALSE(c.DownloadFile(f.url, dest)) << f.url;
        EXPECT_EQ(readFile(dest), bigBody()) << f.url;  // the earlier file is untouched
        EXPECT_FALSE(c.DownloadFile(f.url, (m_dir / "new.bin").string())) << f.url;
    }
    // Only the one complete file: no partial or temporary file is left.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(m_dir), stdfs::directory_iterator{}), 1);
}

// About 3 s: one back-off (about 1 s) before the retry, and 1.5 s held back by the rate cap.
TEST_F(HTTP2XMLTest, DownloadFileContinuesACutTransfer) {
    const std::string root = (m_dir / "root").string(), out = (m_dir / "out").string();
    const std::string count = (m_dir / "count").string();
    stdfs::create_directory(root);
    stdfs::create_directory(out);
    std::string data;
    for (long long i = 0; data.size() < 3 * 1024 * 1024; ++i) data += std::to_string(i * 7919) + ";";
    test::writeFile(root + "/a.bin", data);
    test::writeFile(root + "/b.bin", data);
    const test::ServerProcess server("http_server.py",
                                     {"--root", root, "--count", count, "--cut-once", "1000000"});
    ASSERT_GT(server.port(), 0);
    const std::string base = "http://" + server.hostPort() + "/files/";
    auto sent = [&](const std::string& name) {
        size_t total = 0;
        for (const auto& line : test::readLines(count)) {
            if (line.rfind(name + " ", 0) == 0) total += std::stoul(line.substr(name.size() + 1));
        }
        return total;
    };
    cHTTP2XML c;
    // Within one call.
    Settings s = settings();
    s.retries = 1;
    setSettings(s);
    EXPECT_TRUE(c.DownloadFile(base + "a.bin", out + "/a.bin"));
    EXPECT_EQ(readFile(out + "/a.bin"), data);
    EXPECT_EQ(sent("a.bin"), data.size());
    // Across calls: the part waits beside the destination.
    s.retries = 0;
    setSettings(s);
    EXPECT_FALSE(c.DownloadFile(base + "b.bin", out + "/b.bin"));
    EXPECT_TRUE(test::exists(out + "/.b.bin.part"));
    EXPECT_TRUE(c.DownloadFile(base + "b.bin", out + "/b.bin"));
    EXPECT_EQ(readFile(out + "/b.bin"), data);
    EXPECT_EQ(sent("b.bin"), data.size());
    EXPECT_EQ(test::listFolder(out), (std::vector<std::string>{"a.bin", "b.bin"}));

    // max_rate holds it back: 3 MiB at 2 MiB a second (a twentieth of a second's worth at once).
    s.maxRate = 2 * 1024 * 1024;
    setSettings(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.DownloadFile(base + "a.bin", out + "/c.bin"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(readFile(out + "/c.bin"), data);
}

// The URL download raises no events, but a close by signal ends its waits at once (the window
// takes the close when the call returns): the wait to try again, and the hold for the rate cap.
TEST_F(HTTP2XMLTest, DownloadFileWaitsNoLongerOnceASignalAskedToClose) {
    const struct {
        const char* name;
        std::string answer;
        uint64_t maxRate;
    } cases[] = {
        // Five tries a minute apart.
        {"retry", test::answerHead("503 Service Unavailable", {"Retry-After: 60", "Content-Length: 0"}), 0},
        // A thousand bytes at four a second.
        {"rate cap",
         test::answerHead("200 OK", {"Content-Length: 1000", "ETag: \"a\""}) + std::string(1000, 'a'), 4},
    };
    for (const auto& c : cases) {
        Settings s = settings();
        s.retries = 5;
        s.maxRate = c.maxRate;
        setSettings(s);
        std::atomic<int> answers{0};
        test::ScriptServer server;
        server.on("/a.bin", [&](test::ScriptServer::Conn& conn) {
            conn.send(c.answer);
            ++answers;
        });
        // The signal comes once the answer is out, by event rather than by a sleep that a busy
        // machine could stretch past the call.
        std::chrono::steady_clock::time_point signalled;
        std::thread signal([&] {
            while (answers == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            signalled = std::chrono::steady_clock::now();
            noteCloseSignal();
        });
        cHTTP2XML client;
        EXPECT_FALSE(client.DownloadFile("http://" + server.host() + "/a.bin", (m_dir / "a.bin").string()))
            << c.name;
        const auto ended = std::chrono::steady_clock::now();
        signal.join();
        clearCloseSignal();
        // Generous, so that a busy machine does not break it: either wait would last minutes.
        EXPECT_LT(ended - signalled, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(answers, 1) << c.name;
        EXPECT_FALSE(test::exists((m_dir / "a.bin").string())) << c.name;
    }
}

TEST_F(HTTP2XMLTest, DownloadFileStartsOverWhenTheRangeIsNotTheRest) {
    Settings s = settings();
    s.retries = 1;
    setSettings(s);
    const std::string before(1000, 'a'), now(1000, 'b');
    const std::string answersToRange[] = {
        test::answerHead("206 Partial Content",
                         {"Content-Range: bytes 400-999/1000", "Content-Length: 600", "ETag: \"b\""}) +
            std::string(600, 'b'),
        test::answerHead("416 Range Not Satisfiable", {"Content-Range: bytes */900", "Content-Length: 0"}),
    };
    for (const std::string& answer : answersToRange) {
        std::mutex lock;
        std::vector<std::string> requests;
        test::ScriptServer server;
        server.on("/x", [&](test::ScriptServer::Conn& conn) {
            size_t n = 0;
            {
                std::lock_guard<std::mutex> hold(lock);
                requests.push_back(conn.request());
                n = requests.size();
            }
            if (n == 1) {  // cut at 400 of 1000 bytes
                conn.send(test::answerHead("200 OK", {"Content-Length: 1000", "ETag: \"a\""}) +
                          before.substr(0, 400));
            } else {
                conn.send(n == 2 ? answer
                                 : test::answerHead("200 OK", {"Content-Length: 1000", "ETag: \"b\""}) + now);
            }
        });
        const std::string dest = (m_dir / "x").string();
        cHTTP2XML c;
        EXPECT_TRUE(c.DownloadFile("http://" + server.host() + "/x", dest)) << answer;
        EXPECT_EQ(readFile(dest), now) << answer;
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_EQ(requests.size(), 3u) << answer;
        EXPECT_NE(requests[1].find("\r\nRange: bytes=400-\r\nIf-Range: \"a\"\r\n"), std::string::npos)
            << requests[1];
        EXPECT_EQ(requests[2].find("Range:"), std::string::npos) << requests[2];
        EXPECT_EQ(test::listFolder(m_dir.string()), std::vector<std::string>{"x"});
        stdfs::remove(dest);
    }
}

TEST_F(HTTP2XMLTest, PasswordMaskedInModuleDump) {
    cHTTP2XML c;
    c.Password("s3cret-pw");
    c.UserName("alice");
    const std::string text = c.vbcsModuleVariables();
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_NE(text.find("<m_sPassword>********</m_sPassword>\r\n"), std::string::npos);
    EXPECT_NE(text.find("<m_sUserName>alice</m_sUserName>\r\n"), std::string::npos);
    EXPECT_EQ(text.rfind("<m_lngTimeoutConnection>5000</m_lngTimeoutConnection>\r\n", 0), 0u);
    EXPECT_NE(text.find("<m_sContentType>text/xml</m_sContentType>\r\n"), std::string::npos);
}

TEST_F(HTTP2XMLTest, ProxyFlagFollowsEnvironment) {
    const char* names[] = {"http_proxy", "https_proxy", "all_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
    for (const char* n : names) ::unsetenv(n);
    cHTTP2XML c;
    EXPECT_FALSE(c.IsNetConnectViaProxy());
    ::setenv("https_proxy", "http://proxy.invalid:3128", 1);
    EXPECT_TRUE(c.IsNetConnectViaProxy());
    ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace vutra
