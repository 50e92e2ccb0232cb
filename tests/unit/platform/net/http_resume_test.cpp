// The HTTP client's retries and resumes against the loopback server's misbehaviours: what it
// asked for, what the server had to send, and what is left beside the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "ScriptServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "platform/crypto/Sha256.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpResume.h"
#include "platform/net/PartRecord.h"
#include "platform/net/TransferLoop.h"

namespace vutra::net {
namespace {

using Clock = std::chrono::steady_clock;
using test::listFolder;
using test::readFile;
using test::readLines;
using test::writeFile;

constexpr size_t kSize = 3 * 1024 * 1024 + 123;
constexpr size_t kCut = 1024 * 1024 + 7;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string sha256(const std::string& data) {
    crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hexDigest();
}

class HttpResumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_tmp.path() + "root";
        m_out = m_tmp.path() + "out";
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_out.c_str(), 0755);
        m_data = randomBytes(kSize, 7);
        writeFile(m_root + "/f.bin", m_data);
        retries(3);
        m_http.setEvents(&m_events);
    }
    void retries(int n) {
        m_options = {};
        m_options.stallSeconds = 2;
        m_options.retries = n;
        m_http.setOptions(m_options);
    }
    // Starts the server with these misbehaviours; it counts what it sends and logs each request.
    void serve(std::vector<std::string> args) {
        m_server = std::make_unique<test::LoopbackServer>(test::LoopbackServer::Protocol::Http, m_root,
                                                          m_tmp.path(), args);
        ASSERT_GT(m_server->port(), 0);
        m_base = m_server->base();
    }
    // Body bytes the server sent, over every transfer.
    size_t sent() const { return m_server->sent(); }
    size_t requests() const { return m_server->requests(); }
    int32_t download() { return m_http.Download(m_base + "/files/f.bin", m_out + "/f.bin"); }

    test::TempDir m_tmp;
    std::string m_root, m_out, m_data;
    std::unique_ptr<test::LoopbackServer> m_server;
    std::string m_base;
    test::EventRecorder m_events;
    TransferOptions m_options;
    HttpClient m_http;
};

// Each cut transfer continues where it stopped, within the one call.
struct CutCase {
    const char* name;
    std::vector<std::string> misbehaviour;
    size_t requests;
};

class HttpCutTest : public HttpResumeTest, public ::testing::WithParamInterface<CutCase> {};

// The Repeatedly row takes about 3 s: it waits the back-off before each of its two retries.
TEST_P(HttpCutTest, ContinuesWhereItStopped) {
    serve(GetParam().misbehaviour);
    m_http.SetExpectedSha256(sha256(m_data));
    ASSERT_EQ(download(), 1) << m_http.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/f.bin"), m_data);
    EXPECT_EQ(sent(), kSize);  // no byte twice
    EXPECT_EQ(requests(), GetParam().requests);
    // Of the whole file, rising through the cuts.
    EXPECT_TRUE(std::is_sorted(m_events.progress.begin(), m_events.progress.end()));
    EXPECT_EQ(m_events.progress.back(), 100);
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"f.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpCutTest,
    ::testing::Values(CutCase{"Once", {"--cut-once", std::to_string(kCut)}, 2},
                      CutCase{"Repeatedly", {"--drop-every", std::to_string(kSize / 2 - 5)}, 3}),
    [](const auto& p) { return std::string(p.param.name); });

// Retries spent: the part stays for the next call, which continues it only while the server's
// file is the same.
struct NextCallCase {
    const char* name;
    bool changed;      // the server's file changes between the calls
    bool viaRedirect;  // the range goes with each hop
};

class HttpNextCallTest : public HttpResumeTest, public ::testing::WithParamInterface<NextCallCase> {};

TEST_P(HttpNextCallTest, ContinuesOnlyTheSameFile) {
    const NextCallCase& c = GetParam();
    retries(0);
    serve({"--cut-once", std::to_string(kCut)});
    const std::string address =
        c.viaRedirect ? m_base + "/redirect?to=/files/f.bin" : m_base + "/files/f.bin";
    ASSERT_EQ(m_http.Download(address, m_out + "/f.bin"), 0);
    EXPECT_NE(m_http.GetLastErrorText().find("Download failed for " + address + ": "), std::string::npos)
        << m_http.GetLastErrorText();
    EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{".f.bin.part", ".f.bin.part.json"}));
    const std::string record = readFile(m_out + "/.f.bin.part.json");
    EXPECT_EQ(record.find("127.0.0.1"), std::string::npos) << record;

    std::string now = m_data;
    if (c.changed) {
        now = randomBytes(kSize, 8);
        writeFile(m_root + "/f.bin", now);
    }
    HttpClient next(m_options);  // the next run
    ASSERT_EQ(next.Download(address, m_out + "/f.bin"), 1) << next.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/f.bin"), now);
    EXPECT_EQ(sent(), c.changed ? kCut + kSize : kSize);
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"f.bin"});
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpNextCallTest,
                         ::testing::Values(NextCallCase{"Unchanged", false, false},
                                           NextCallCase{"UnchangedViaRedirect", false, true},
                                           NextCallCase{"Changed", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpResumeTest, AServerIgnoringTheRangeIsTakenWholeAgain) {
    serve({"--cut-once", std::to_string(kCut), "--ignore-range"});
    ASSERT_EQ(download(), 1) << m_http.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/f.bin"), m_data);
    EXPECT_EQ(sent(), kCut + kSize);
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"f.bin"});
}

// Which answers are tried again, and how often.
struct StatusCase {
    const char* name;
    int failFirst, code, retries;
    bool downloaded;
    size_t requests;
    const char* text;  // in the last-error text
};

class HttpRetryTest : public HttpResumeTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpRetryTest, TriesAgainOnlyWhatMayPass) {
    const StatusCase& c = GetParam();
    retries(c.retries);
    serve({"--fail-first", std::to_string(c.failFirst), "--fail-code", std::to_string(c.code)});
    const auto start = Clock::now();
    EXPECT_EQ(download(), c.downloaded ? 1 : 0);
    const auto took = Clock::now() - start;
    EXPECT_NE(m_http.GetLastErrorText().find(c.text), std::string::npos) << m_http.GetLastErrorText();
    EXPECT_EQ(requests(), c.requests);
    // Retry-After: 1 (429 and 503) is waited for whole.
    if (c.downloaded) {
        EXPECT_GE(took, std::chrono::milliseconds(950));
    }
    EXPECT_EQ(listFolder(m_out),
              c.downloaded ? std::vector<std::string>{"f.bin"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpRetryTest,
                         ::testing::Values(StatusCase{"ServiceUnavailable", 1, 503, 3, true, 2, ""},
                                           StatusCase{"TooManyRequests", 1, 429, 3, true, 2, ""},
                                           StatusCase{"NotFoundIsFinal", 5, 404, 3, false, 1, ": HTTP 404"},
                                           StatusCase{"ForbiddenIsFinal", 5, 403, 3, false, 1, ": HTTP 403"},
                                           StatusCase{"RetriesSpent", 5, 500, 1, false, 2,
                                                      "HTTP 500 Internal Server Error (after 1 retry)"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A tunnel the proxy refuses by its policy is asked for once; a proxy that cannot reach the server
// is asked again like a server that says "not now".
struct ProxyCase {
    const char* name;
    int code, retries;
    size_t connects;
    const char* text;  // after "the proxy refused the tunnel to 127.0.0.1:<port>" or in the text
};

class HttpProxyTest : public HttpResumeTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(HttpProxyTest, OnlyAPassingRefusalIsRetried) {
    const ProxyCase& c = GetParam();
    retries(c.retries);
    const std::string log = m_tmp.path() + "proxy.log";
    test::ServerProcess proxy("proxy_server.py",
                              {"--log", log, "--refuse", "--refuse-code", std::to_string(c.code)});
    ASSERT_GT(proxy.port(), 0);
    // The process's proxy settings, for this test only.
    struct Environment {
        explicit Environment(const std::string& proxy) {
            ::setenv("https_proxy", proxy.c_str(), 1);
            ::unsetenv("no_proxy");
            ::unsetenv("NO_PROXY");
        }
        ~Environment() { ::unsetenv("https_proxy"); }
    } environment("http://" + proxy.hostPort());
    // Nothing listens there: the proxy answers before it would connect.
    const std::string target = "127.0.0.1:" + std::to_string(test::deadPort());
    EXPECT_EQ(m_http.Download("https://" + target + "/f.bin", m_out + "/f.bin"), 0);
    size_t connects = 0;
    for (const auto& line : readLines(log)) connects += line.rfind("CONNECT " + target + " ", 0) == 0;
    EXPECT_EQ(connects, c.connects);
    const std::string text = m_http.GetLastErrorText();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("the proxy refused the tunnel to " + target) != std::string::npos, c.code < 500)
        << text;
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpProxyTest,
                         ::testing::Values(ProxyCase{"Forbidden", 403, 3, 1, " (HTTP 403 Forbidden)"},
                                           ProxyCase{"ProxyAuthenticationRequired", 407, 3, 1, " (HTTP 407 "},
                                           ProxyCase{"ServiceUnavailable", 503, 1, 2, "(after 1 retry)"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Servers that keep a transfer going without ever finishing it: a header line now and then, a
// body that trickles. Each fails with its own text and leaves
// no file; the limits are the header limit (lowered here: a minute per run is too long for a
// suite) and the rate floor over five stall times (1 s here).
// Takes over 6 s: the trickle fails only once five stall times of 1 s (the least) have passed.
TEST_F(HttpResumeTest, TransfersThatNeverEndFail) {
    m_options.stallSeconds = 1;
    m_options.retries = 0;
    m_http.setOptions(m_options);
    net::setHeaderLimitForTests(std::chrono::seconds(1));
    test::ScriptServer server;
    server.on("/headers", [](test::ScriptServer::Conn& conn) {
        if (!conn.send("HTTP/1.1 200 OK\r\n")) return;
        for (int i = 0; conn.pause(100) && conn.send("X-Line-" + std::to_string(i) + ": a\r\n"); ++i) {
        }
    });
    server.on("/trickle", [](test::ScriptServer::Conn& conn) {
        if (!conn.send(test::answerHead("200 OK", {"Content-Length: 1000000"}))) return;
        while (conn.pause(100) && conn.send(std::string(50, 't'))) {
        }
    });
    const struct {
        const char* path;
        const char* text;
        std::chrono::seconds atLeast;
    } cases[] = {
        {"/headers", "the server's answer headers did not end within 1 s", std::chrono::seconds(1)},
        {"/trickle", "the server sent nothing for 1 s", std::chrono::seconds(5)},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(m_http.Download("http://" + server.host() + c.path, m_out + "/x"), 0) << c.path;
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.atLeast) << c.path;
        // Generous: each would otherwise go on for ever.
        EXPECT_LT(took, std::chrono::seconds(60)) << c.path;
        EXPECT_NE(m_http.GetLastErrorText().find(c.text), std::string::npos) << m_http.GetLastErrorText();
        EXPECT_TRUE(test::listFolder(m_out).empty()) << c.path;
    }
    net::setHeaderLimitForTests(net::kHeaderLimit);
}

// A server whose answer to the range request does not continue the part: the client asks again
// for the whole file at once, and keeps nothing of what it had.
struct RangeAnswerCase {
    const char* name;
    std::string answer;  // to "Range: bytes=400-" with If-Range: "a"
};

class HttpRangeAnswerTest : public ::testing::TestWithParam<RangeAnswerCase> {};

TEST_P(HttpRangeAnswerTest, StartsOverWithoutWaiting) {
    TransferOptions options;
    options.retries = 1;
    options.stallSeconds = 2;
    const std::string before(1000, 'a'), now(1000, 'b');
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
        } else if (n == 2) {
            conn.send(GetParam().answer);
        } else {
            conn.send(test::answerHead("200 OK", {"Content-Length: 1000", "ETag: \"b\""}) + now);
        }
    });
    test::TempDir tmp;
    HttpClient http(options);
    const auto start = Clock::now();
    ASSERT_EQ(http.Download("http://" + server.host() + "/x", tmp.path() + "x"), 1)
        << http.GetLastErrorText();
    // One back-off (about a second, after the cut), none after the answer to the range.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
    EXPECT_EQ(readFile(tmp.path() + "x"), now);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].find("\r\nRange: bytes=400-\r\n"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("\r\nIf-Range: \"a\"\r\n"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[2].find("Range:"), std::string::npos) << requests[2];
    EXPECT_EQ(listFolder(tmp.path()), std::vector<std::string>{"x"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRangeAnswerTest,
    ::testing::Values(RangeAnswerCase{"OtherETag", test::answerHead("206 Partial Content",
                                                                    {"Content-Range: bytes 400-999/1000",
                                                                     "Content-Length: 600", "ETag: \"b\""}) +
                                                       std::string(600, 'b')},
                      RangeAnswerCase{"OtherStart", test::answerHead("206 Partial Content",
                                                                     {"Content-Range: bytes 300-999/1000",
                                                                      "Content-Length: 700", "ETag: \"a\""}) +
                                                        std::string(700, 'a')},
                      RangeAnswerCase{"OtherTotal", test::answerHead("206 Partial Content",
                                                                     {"Content-Range: bytes 400-1199/1200",
                                                                      "Content-Length: 800", "ETag: \"a\""}) +
                                                        std::string(800, 'a')},
                      RangeAnswerCase{"NotSatisfiable",
                                      test::answerHead("416 Range Not Satisfiable",
                                                       {"Content-Range: bytes */900", "Content-Length: 0"})}),
    [](const auto& p) { return std::string(p.param.name); });

// A record planted beside the destination whose ETag would end the If-Range line and add lines of
// its own: it is not used, the request carries only the client's lines, and the file comes whole.
TEST(HttpResumeHeaders, AStoredValidatorNeverAddsLinesToTheRequest) {
    TransferOptions options;
    options.retries = 0;
    options.stallSeconds = 2;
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
    test::TempDir tmp;
    const std::string url = "http://" + server.host() + "/x";
    writeFile(tmp.path() + ".x.part", std::string(400, 'w'));
    const std::string planted = formatPartRecord(
        PartRecord{PartSource{addressDigest(url), 1000, "",
                              "\"e1\"\r\nX-Injected: yes\r\nCookie: planted=1\r\nHost: evil"},
                   400, 1797498000});
    ASSERT_NE(planted.find("\\u000d\\u000a"), std::string::npos) << planted;
    writeFile(tmp.path() + ".x.part.json", planted);
    HttpClient http(options);
    ASSERT_EQ(http.Download(url, tmp.path() + "x"), 1) << http.GetLastErrorText();
    EXPECT_EQ(readFile(tmp.path() + "x"), whole);
    EXPECT_EQ(listFolder(tmp.path()), std::vector<std::string>{"x"});
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0];
    for (const char* injected : {"X-Injected", "planted=1", "evil", "If-Range", "Range:"})
        EXPECT_EQ(request.find(injected), std::string::npos) << injected << "\n" << request;
    EXPECT_EQ(request.find("\r\nHost: "), request.rfind("\r\nHost: ")) << request;
}

// A server that names no ETag or Last-Modified: a cut download's part is dropped, unless the
// download has a listed size and digest, which check the whole; then the next call asks for the
// rest (Range without If-Range) and the file is whole.
TEST(HttpResumeHeaders, AListedFileIsContinuedWithoutAValidator) {
    TransferOptions options;
    options.retries = 0;
    options.stallSeconds = 2;
    const std::string whole = randomBytes(1000, 9);
    std::mutex lock;
    std::vector<std::string> requests;
    test::ScriptServer server;
    server.on("/x", [&](test::ScriptServer::Conn& conn) {
        {
            std::lock_guard<std::mutex> hold(lock);
            requests.push_back(conn.request());
        }
        if (conn.request().find("Range: bytes=400-") != std::string::npos) {
            conn.send(test::answerHead("206 Partial Content",
                                       {"Content-Length: 600", "Content-Range: bytes 400-999/1000"}) +
                      whole.substr(400));
        } else {
            conn.send(test::answerHead("200 OK", {"Content-Length: 1000"}) + whole.substr(0, 400));
        }
    });
    test::TempDir tmp;
    const std::string url = "http://" + server.host() + "/x";
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        const auto download = [&] {
            HttpClient http(options);
            if (listed) {
                http.SetExpectedSize(whole.size());
                http.SetExpectedSha256(sha256(whole));
            }
            return http.Download(url, tmp.path() + "x");
        };
        ASSERT_EQ(download(), 0);
        const std::vector<std::string> left =
            listed ? std::vector<std::string>{".x.part", ".x.part.json"} : std::vector<std::string>{};
        EXPECT_EQ(listFolder(tmp.path()), left);
    }
    HttpClient next(options);
    next.SetExpectedSize(whole.size());
    next.SetExpectedSha256(sha256(whole));
    ASSERT_EQ(next.Download(url, tmp.path() + "x"), 1) << next.GetLastErrorText();
    EXPECT_EQ(readFile(tmp.path() + "x"), whole);
    EXPECT_EQ(listFolder(tmp.path()), std::vector<std::string>{"x"});
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].find("Range: bytes=400-"), std::string::npos) << requests[2];
    EXPECT_EQ(requests[2].find("If-Range"), std::string::npos) << requests[2];
}

// The validator goes into a header line as it is: one holding a line end or a NUL is no validator.
TEST(HttpResumeHeaders, AValidatorThatWouldBreakTheLineIsNone) {
    const struct {
        std::string etag, modified, validator;
    } cases[] = {
        {"\"e1\"", "", "\"e1\""},
        {"W/\"e1\"", "Wed, 16 Dec 2026 12:00:00 GMT", "Wed, 16 Dec 2026 12:00:00 GMT"},
        {"\"e1\"\r\nX-Injected: yes", "", ""},
        {"\"e1\"\nX-Injected: yes", "", ""},
        {"\"e1\"\rX", "", ""},
        {std::string("\"e1\"\0X", 6), "", ""},
        {"", "Wed, 16 Dec 2026\r\nX-Injected: yes", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ifRangeValidator(c.etag, c.modified), c.validator) << c.etag << c.modified;
}

TEST(HttpResumeHeaders, ContentRangeAndRetryAfter) {
    const struct {
        const char* value;
        bool valid;
        int64_t first, last, total;
    } ranges[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"Bytes  0-0/1 ", true, 0, 0, 1},
        {"bytes 100-199/*", false, 0, 0, 0},
        {"bytes */200", false, 0, 0, 0},
        {"bytes 150-100/200", false, 0, 0, 0},
        {"bytes 100-200/200", false, 0, 0, 0},
        {"bytes -1-199/200", false, 0, 0, 0},
        {"items 100-199/200", false, 0, 0, 0},
        {"bytes 1-2/99999999999999999999", false, 0, 0, 0},
    };
    for (const auto& r : ranges) {
        const auto parsed = parseContentRange(r.value);
        ASSERT_EQ(parsed.has_value(), r.valid) << r.value;
        if (parsed) {
            EXPECT_EQ(parsed->first, r.first) << r.value;
            EXPECT_EQ(parsed->last, r.last) << r.value;
            EXPECT_EQ(parsed->total, r.total) << r.value;
        }
    }
    EXPECT_EQ(parseRetryAfter(" 7 "), std::chrono::seconds(7));
    EXPECT_EQ(parseRetryAfter("0"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("-3"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("soon"), std::nullopt);
    EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);  // past
    const auto later = parseRetryAfter("Fri, 31 Dec 2099 23:59:59 GMT");
    EXPECT_TRUE(later && *later > std::chrono::seconds(0));
}

}  // namespace
}  // namespace vutra::net
