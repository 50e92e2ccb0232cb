// What the FTP and the HTTP client both promise, shown once for each against its loopback server
// (tests/servers): the rate cap holds, a file already there with the expected digest is not
// fetched, an abort ends a wait, a trickle under the stall bound arrives whole, a failed transfer
// leaves no file, and with two connections a file begun ahead that is cut or no longer asked for
// still rises once to 100 or keeps what arrived. What only one client does is in net_test.cpp,
// ftp_resume_test.cpp and http_resume_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "platform/net/FtpClient.h"
#include "platform/net/HttpClient.h"
#include "platform/net/NetText.h"
#include "platform/net/TransferOptions.h"

namespace vutra::net {
namespace {

using Clock = std::chrono::steady_clock;
using test::listFolder;
using test::LoopbackServer;
using test::readFile;
using test::readLines;
using test::writeFile;

enum class Side { Ftp, Http };

// SHA-256 of "abc", and a well-formed value that matches nothing here.
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kZeroSha[] = "0000000000000000000000000000000000000000000000000000000000000000";
// Several of the clients' write blocks and an odd tail.
constexpr size_t kSize = 3 * 1024 * 1024 + 11;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

void PrintTo(Side side, std::ostream* os) {
    *os << (side == Side::Ftp ? "Ftp" : "Http");
}

class ClientContract : public ::testing::TestWithParam<Side> {
  protected:
    void SetUp() override {
        m_root = m_tmp.path() + "root";
        m_out = m_tmp.path() + "out";
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_out.c_str(), 0755);
        m_data = randomBytes(kSize, 7);
        writeFile(m_root + "/big.bin", m_data);
        writeFile(m_root + "/abc.txt", "abc");
        // The servers pace files by the start of their names: "drip" one byte at a time,
        // "stall" a first piece and then nothing.
        writeFile(m_root + "/drip.bin", "abc");
        writeFile(m_root + "/stall.bin", randomBytes(256 * 1024, 3));
        m_options.ftpTls = FtpTls::Off;
        m_options.stallSeconds = 2;
        m_options.retries = 3;
        m_ftp.setOptions(m_options);
        m_http.setOptions(m_options);
    }

    bool ftp() const { return GetParam() == Side::Ftp; }

    // Starts the side's server with these misbehaviours, and the client (the FTP one logged in).
    void serve(const std::vector<std::string>& misbehaviour = {}) {
        m_server = std::make_unique<LoopbackServer>(
            ftp() ? LoopbackServer::Protocol::Ftp : LoopbackServer::Protocol::Http, m_root, m_tmp.path(),
            misbehaviour);
        ASSERT_GT(m_server->port(), 0);
        if (!ftp()) {
            m_http.setEvents(&m_events);
            return;
        }
        m_ftp.setEvents(&m_events);
        m_ftp.SetHost(m_server->hostPort());
        m_ftp.SetUserName(LoopbackServer::kUser);
        m_ftp.SetPassword(LoopbackServer::kPassword);
        ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    }
    void set(const std::function<void(TransferOptions&)>& change) {
        change(m_options);
        m_ftp.setOptions(m_options);
        m_http.setOptions(m_options);
    }

    // Where the side's client finds the served file `name`.
    std::string remote(const std::string& name) const {
        if (ftp()) return name;
        // The HTTP server paces a file by the first part of its path, as the FTP one by its name.
        std::string kind = "files";
        for (const char* paced : {"drip", "stall", "slow"})
            if (name.rfind(paced, 0) == 0) kind = paced;
        return m_server->base() + "/" + kind + "/" + name;
    }
    // Fetches the served file `name` to `local`, as the side's client does.
    int32_t get(const std::string& name, const std::string& local) {
        return ftp() ? m_ftp.GetFile(name, local) : m_http.Download(remote(name), local);
    }
    // The served file `name` to `local`, with the files asked for after it.
    int32_t fetch(const std::string& name, const std::string& local, std::vector<UpcomingFile> upcoming) {
        const FileRequest request{remote(name), local, "", std::nullopt};
        return ftp() ? m_ftp.GetFile(request, std::move(upcoming))
                     : m_http.Download(request, std::move(upcoming));
    }
    void expectSha256(const std::string& hex) {
        if (ftp()) {
            m_ftp.SetExpectedSha256(hex);
        } else {
            m_http.SetExpectedSha256(hex);
        }
    }
    void expectSize(uint64_t bytes) {
        if (ftp()) {
            m_ftp.SetExpectedSize(bytes);
        } else {
            m_http.SetExpectedSize(bytes);
        }
    }
    std::string error() const { return ftp() ? m_ftp.GetLastErrorText() : m_http.GetLastErrorText(); }

    test::TempDir m_tmp;
    std::string m_root, m_out, m_data;  // m_root and m_out do not end in '/'
    std::unique_ptr<LoopbackServer> m_server;
    test::EventRecorder m_events;
    TransferOptions m_options;
    FtpClient m_ftp;
    HttpClient m_http;
};

// 1.5 s held back by the cap, and for FTP the server's start and a login: over 3 s when busy.
TEST_P(ClientContract, MaxRateHoldsTheTransferBack) {
    set([](TransferOptions& s) { s.maxRate = 2 * 1024 * 1024; });
    serve();
    const auto begin = Clock::now();
    ASSERT_EQ(get("big.bin", m_out + "/big.bin"), 1) << error();
    // Three MiB at two MiB a second (a twentieth of a second's worth may come at once); without
    // the cap it takes a few milliseconds.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1400));
    EXPECT_EQ(m_server->requests(), 1u);  // a hold for the cap is no stall
    EXPECT_EQ(readFile(m_out + "/big.bin"), m_data);
}

TEST_P(ClientContract, AnAbortEndsTheWaitForTheRateCap) {
    set([](TransferOptions& s) { s.maxRate = 4; });  // bytes a second: the file alone takes days
    serve();
    // The fifth check after the request falls in the hold for the cap.
    int checksAfterRequest = 0;
    m_events.abortWhen = [&] { return m_server->requests() > 0 && ++checksAfterRequest >= 5; };
    EXPECT_EQ(get("big.bin", m_out + "/big.bin"), 0);
    ASSERT_TRUE(m_events.abortedAt);
    // The first "stop" ends the hold. The bound is generous (the hold checks every 20 ms) so that
    // a busy machine does not break it; the hold itself would last minutes.
    EXPECT_EQ(m_events.checksAfterAbort, 0);
    EXPECT_LT(Clock::now() - *m_events.abortedAt, std::chrono::seconds(5));
    EXPECT_NE(error().find(": aborted"), std::string::npos) << error();
    EXPECT_FALSE(test::exists(m_out + "/big.bin"));
}

// A server that says "not now" (FTP 450, HTTP 503 with Retry-After: 1) is asked again after a
// wait; the abort flag during that wait stops it at once, and keeps what arrived.
TEST_P(ClientContract, AnAbortEndsTheBackOff) {
    serve({"--fail-first", "5", "--fail-code", ftp() ? "450" : "503"});
    // Judged by events, not by the clock: the fifth check after the refused request falls in the
    // first wait (at least 750 ms of checks every 20 ms), and the first "stop" ends it: no
    // further check, no further request.
    int checksAfterRequest = 0;
    m_events.abortWhen = [&] { return m_server->requests() > 0 && ++checksAfterRequest >= 5; };
    EXPECT_EQ(get("big.bin", m_out + "/big.bin"), 0);
    ASSERT_TRUE(m_events.abortedAt);
    EXPECT_EQ(m_events.checksAfterAbort, 0);
    EXPECT_NE(error().find(": aborted"), std::string::npos) << error();
    EXPECT_EQ(m_server->requests(), 1u);
    if (ftp()) {
        EXPECT_EQ(m_ftp.IsConnected(), 1);
    }
}

TEST_P(ClientContract, AFileAlreadyThereWithTheDigestIsNotFetched) {
    serve();
    writeFile(m_out + "/abc.txt", "abc");
    // Not even a question: the FTP server hears nothing after the login.
    const size_t before = ftp() ? readFile(m_server->commandFile()).size() : 0;
    expectSha256(kAbcSha);
    EXPECT_EQ(get("abc.txt", m_out + "/abc.txt"), 1) << error();
    EXPECT_EQ(m_events.progress, std::vector<int32_t>{100});
    if (ftp()) {
        EXPECT_EQ(readFile(m_server->commandFile()).size(), before);
    } else {
        EXPECT_EQ(readLines(m_server->log()).size(), 0u);
    }
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"abc.txt"});
}

// The stall bound is time without a byte, not an average rate: bytes 0.5 s apart arrive whole
// under a bound of 1 s, though the three take longer than the bound (1.5 s, and for FTP the
// server's start and a login: over 3 s when busy).
TEST_P(ClientContract, ATrickleUnderTheStallBoundArrivesWhole) {
    set([](TransferOptions& s) { s.stallSeconds = 1; });
    serve({"--drip-gap", "0.5"});
    EXPECT_EQ(get("drip.bin", m_out + "/drip.bin"), 1) << error();
    EXPECT_EQ(readFile(m_out + "/drip.bin"), "abc");
}

// Every way a transfer can fail that both clients share leaves nothing at the destination, nor a
// temporary file beside it; only a transfer that may pass keeps its part, hidden, for the next
// call. Each failure is about one answer here: no retries.
TEST_P(ClientContract, AFailedTransferLeavesNoFile) {
    set([](TransferOptions& s) {
        s.stallSeconds = 1;
        s.retries = 0;
    });
    serve();
    const struct {
        const char* name;
        const char* remote;
        const char* local;  // in the case's own output folder
        const char* sha;
        const char* text[2];  // in the error text: FTP, HTTP
        bool keepsPart;
        long long size[2];  // the listed size, when one is set: FTP, HTTP
    } cases[] = {
        {"MissingLocalFolder",
         "big.bin",
         "missing/big.bin",
         "",
         {"No such file", "No such file"},
         false,
         {-1, -1}},
        {"ShaMismatch", "abc.txt", "abc.txt", kZeroSha, {"SHA-256", "SHA-256"}, false, {-1, -1}},
        {"Stalled",
         "stall.bin",
         "stall.bin",
         "",
         {"sent nothing for 1 s", "sent nothing for 1 s"},
         true,
         {-1, -1}},
        // A listed size that the server announces otherwise.
        {"SizeAnnouncedOtherwise",
         "abc.txt",
         "abc.txt",
         "",
         {"announced 3 bytes, not the listed 2", "announced 3 bytes, not the listed 4"},
         false,
         {2, 4}},
    };
    const size_t side = ftp() ? 0 : 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = m_out + "/" + c.name;
        ::mkdir(out.c_str(), 0755);
        const std::string local = out + "/" + c.local;
        expectSha256(c.sha);
        if (c.size[side] >= 0) expectSize(static_cast<uint64_t>(c.size[side]));
        EXPECT_EQ(get(c.remote, local), 0);
        EXPECT_NE(error().find(c.text[side]), std::string::npos) << error();
        const std::string part = std::string(".") + c.local + ".part";
        const auto left =
            c.keepsPart ? std::vector<std::string>{part, part + ".json"} : std::vector<std::string>{};
        EXPECT_EQ(listFolder(out), left);
        if (!ftp()) continue;
        // The record names what failed; the session is still good for the next file.
        ASSERT_TRUE(m_ftp.SaveLastErrorReport(m_tmp.path() + "report.xml"));
        EXPECT_NE(
            readFile(m_tmp.path() + "report.xml").find("<local_path>" + xmlEscape(local) + "</local_path>"),
            std::string::npos);
        EXPECT_EQ(m_ftp.GetFile("abc.txt", m_tmp.path() + c.name + ".ok"), 1) << m_ftp.GetLastErrorText();
    }
}

// With two connections, a file begun ahead whose transfer the server cuts half-way: its turn waits
// for it, then fetches the file itself, and the entry's percentages still rise, each shown once
// (none again at the one the download begun ahead reached).
TEST_P(ClientContract, AFileBegunAheadAndCutRisesOnceToTheEnd) {
    set([](TransferOptions& s) { s.connections = 2; });
    const std::string data = randomBytes(256 * 1024, 5);
    writeFile(m_root + "/slow.bin", data);
    serve({"--cut-once", std::to_string(data.size() / 2)});
    const std::string local = m_out + "/slow.bin";
    ASSERT_EQ(fetch("abc.txt", m_out + "/abc.txt", {{remote("slow.bin"), local, "", std::nullopt}}), 1)
        << error();
    m_events.progress.clear();
    ASSERT_EQ(fetch("slow.bin", local, {}), 1) << error();
    EXPECT_EQ(readFile(local), data);
    EXPECT_TRUE(m_events.risingTo100()) << ::testing::PrintToString(m_events.progress);
}

// With two connections, a file begun ahead that is no longer asked for once its server went
// quiet: stopping it keeps what arrived, in a part whose record vouches for all of it, for a later
// run to continue. The slow turn beside it lets its first piece come.
TEST_P(ClientContract, AFileBegunAheadAndNoLongerAskedForKeepsWhatArrived) {
    set([](TransferOptions& s) {
        s.connections = 2;
        s.stallSeconds = 10;
    });
    serve({"--drip-gap", "0.3"});
    const std::string stalled = m_out + "/stall.bin";
    ASSERT_EQ(fetch("drip.bin", m_out + "/drip.bin", {{remote("stall.bin"), stalled, "", std::nullopt}}), 1)
        << error();
    ASSERT_EQ(fetch("abc.txt", m_out + "/abc.txt", {}), 1) << error();
    EXPECT_EQ(listFolder(m_out),
              (std::vector<std::string>{".stall.bin.part", ".stall.bin.part.json", "abc.txt", "drip.bin"}));
    // The servers' first piece of a "stall" file: FTP, HTTP.
    EXPECT_EQ(readFile(m_out + "/.stall.bin.part").size(), ftp() ? 65536u : 16384u);
}

INSTANTIATE_TEST_SUITE_P(, ClientContract, ::testing::Values(Side::Ftp, Side::Http),
                         [](const auto& p) { return p.param == Side::Ftp ? "Ftp" : "Http"; });

}  // namespace
}  // namespace vutra::net
