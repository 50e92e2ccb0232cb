// GetFile on a network that fails: retries within the call, resuming with REST only where the
// server still has the same file, parts kept for a later call. Against the loopback FTP server
// with its misbehaviours (tests/servers/ftp_server.py); what the HTTP client promises too (skip
// on a matching digest, the rate cap, an abort during a wait) is in client_contract_test.cpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "EventRecorder.h"
#include "LoopbackServer.h"
#include "ServerProcess.h"
#include "TestSupport.h"
#include "platform/crypto/Sha256.h"
#include "platform/net/FtpClient.h"
#include "platform/net/PartRecord.h"

namespace vutra::net {
namespace {

using test::listFolder;
using test::LoopbackServer;
using test::readFile;
using test::ServerProcess;
using test::writeFile;

constexpr const char* kUser = LoopbackServer::kUser;
constexpr const char* kPassword = LoopbackServer::kPassword;
// The remote file's modification time: 2026-01-02 03:04:05 UTC, as MDTM gives it.
constexpr time_t kMtime = 1767323045;
constexpr char kMdtm[] = "20260102030405";
// The remote file: several of the client's write blocks; the cuts fall inside it.
constexpr size_t kSize = 3 * 1024 * 1024 + 11;
constexpr size_t kHalf = kSize / 2;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class FtpResumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = m_tmp.path();
        m_root = m_dir + "root";
        m_out = m_dir + "out";
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_out.c_str(), 0755);
        m_data = randomBytes(kSize, 7);
        writeFile(m_root + "/big.bin", m_data);
        const utimbuf times{kMtime, kMtime};
        ::utime((m_root + "/big.bin").c_str(), &times);
        m_options.ftpTls = FtpTls::Off;
        m_options.stallSeconds = 2;
        m_options.retries = 3;
        m_ftp.setOptions(m_options);
    }

    void start(std::vector<std::string> misbehaviour = {}) {
        m_server =
            std::make_unique<LoopbackServer>(LoopbackServer::Protocol::Ftp, m_root, m_dir, misbehaviour);
        ASSERT_GT(m_server->port(), 0);
        m_ftp.setEvents(&m_events);
        m_ftp.SetHost(m_server->hostPort());
        m_ftp.SetUserName(kUser);
        m_ftp.SetPassword(kPassword);
        ASSERT_EQ(m_ftp.Connect(), 1) << m_ftp.GetLastErrorText();
    }

    void setRetries(int retries) {
        m_options.retries = retries;
        m_ftp.setOptions(m_options);
    }

    // Data bytes the server sent of big.bin, over every transfer.
    uint64_t sent() const { return m_server->sent("big.bin"); }
    std::vector<std::string> commands(const std::string& prefix) const { return m_server->commands(prefix); }
    // The REST commands that set where a transfer starts (the question before a resume sends
    // "REST 0" too).
    std::vector<std::string> restarts() const {
        std::vector<std::string> found = commands("REST ");
        found.erase(std::remove(found.begin(), found.end(), "REST 0"), found.end());
        return found;
    }
    size_t logins() const { return m_server->logins(); }
    std::string source() const {
        return sourceDigest("ftp", "127.0.0.1", m_server->port(), kUser, "big.bin");
    }
    // A part as an earlier run leaves it: `data` and its record.
    void leavePart(const std::string& data, const PartRecord& record) const {
        writeFile(m_out + "/.big.bin.part", data);
        writeFile(m_out + "/.big.bin.part.json", formatPartRecord(record));
    }

    test::TempDir m_tmp;
    std::string m_dir, m_root, m_out, m_data;
    std::unique_ptr<LoopbackServer> m_server;
    test::EventRecorder m_events;
    TransferOptions m_options;
    FtpClient m_ftp;
};

TEST_F(FtpResumeTest, ACutTransferResumesWithRestAndNoByteTwice) {
    start({"--cut-once", std::to_string(kHalf)});
    ASSERT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/big.bin"), m_data);
    EXPECT_EQ(sent(), kSize);
    EXPECT_EQ(restarts(), std::vector<std::string>{"REST " + std::to_string(kHalf)});
    EXPECT_EQ(commands("RETR ").size(), 2u);
    EXPECT_TRUE(m_events.risingTo100());
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"big.bin"});
}

// What an earlier run left, and whether the server's file is still what the part holds.
struct LeftCase {
    const char* name;
    bool sameSource;       // the record names this file's source
    int64_t recordedSize;  // -1: kSize
    const char* modified;  // as recorded
    size_t partBytes;
    bool resumes;             // REST at partBytes; else the whole file again
    bool withDigest = false;  // the entry's sha256 is given
    int64_t created = -1;     // when the part began, as recorded; -1: not recorded (older records)
};

void PrintTo(const LeftCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpLeftPartTest : public FtpResumeTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(FtpLeftPartTest, ResumesOnlyTheSameFile) {
    const LeftCase& c = GetParam();
    start();
    PartRecord record;
    record.source.digest = c.sameSource ? source() : sourceDigest("ftp", "127.0.0.1", 1, kUser, "big.bin");
    record.source.size = c.recordedSize < 0 ? static_cast<int64_t>(kSize) : c.recordedSize;
    record.source.modified = c.modified;
    record.received = c.partBytes;
    record.created = c.created;
    leavePart(m_data.substr(0, c.partBytes), record);
    if (c.withDigest) {
        crypto::Sha256 sha;
        sha.update(m_data.data(), m_data.size());
        m_ftp.SetExpectedSha256(sha.hexDigest());
    }

    ASSERT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/big.bin"), m_data);
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(m_events.risingTo100());
    if (!c.resumes) {
        EXPECT_TRUE(restarts().empty());
        EXPECT_EQ(sent(), kSize);
    } else if (c.partBytes == kSize) {
        EXPECT_TRUE(commands("RETR ").empty());  // nothing left to ask for
        EXPECT_EQ(m_events.progress, std::vector<int32_t>{100});
    } else {
        EXPECT_EQ(restarts(), std::vector<std::string>{"REST " + std::to_string(c.partBytes)});
        EXPECT_EQ(sent(), kSize - c.partBytes);
        // The progress is of the whole file: it starts where the part ends.
        EXPECT_GE(m_events.progress.front(), static_cast<int32_t>(c.partBytes * 100 / kSize));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpLeftPartTest,
    ::testing::Values(
        LeftCase{"Unchanged", true, -1, kMdtm, kHalf, true},
        // A run that ended before the time was asked left an undated record: the
        // size alone proves nothing, unless the whole file is verified afterwards.
        LeftCase{"NoTimeRecorded", true, -1, "", kHalf, false},
        LeftCase{"NoTimeRecordedButADigestGiven", true, -1, "", kHalf, true, true},
        // Without the file's date, the part's own: a file dated well before the
        // part began is the one it holds; one dated later (or within the margin
        // the two clocks may differ by) may have been replaced since.
        LeftCase{"NoTimeRecordedPartBeganLongAfterTheFile", true, -1, "", kHalf, true, false, kMtime + 601},
        LeftCase{"NoTimeRecordedPartBeganTenMinutesAfterTheFile", true, -1, "", kHalf, false, false,
                 kMtime + 600},
        LeftCase{"NoTimeRecordedPartBeganBeforeTheFile", true, -1, "", kHalf, false, false, kMtime - 3600},
        LeftCase{"NoTimeRecordedPartBeganAfterButOtherSize", true, kSize - 1, "", kHalf, false, false,
                 kMtime + 3600},
        LeftCase{"WholeFileInThePart", true, -1, kMdtm, kSize, true},
        LeftCase{"OtherTime", true, -1, "20250101000000", kHalf, false},
        LeftCase{"OtherSize", true, kSize + 1, kMdtm, kHalf, false},
        LeftCase{"OtherSource", false, -1, kMdtm, kHalf, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that says "not now" is asked again (after 421 with a new login); one that refuses is
// not, nor one whose size proves false.
struct RefusalCase {
    const char* name;
    std::vector<std::string> misbehaviour;
    bool succeeds;
    size_t retrs, logins;
    const char* expectInText;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpRefusalTest : public FtpResumeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FtpRefusalTest, OnlyPassingRefusalsAreRetried) {
    const RefusalCase& c = GetParam();
    start(c.misbehaviour);
    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), c.succeeds ? 1 : 0) << m_ftp.GetLastErrorText();
    EXPECT_EQ(commands("RETR ").size(), c.retrs);
    EXPECT_EQ(logins(), c.logins);
    if (c.succeeds) {
        EXPECT_EQ(readFile(m_out + "/big.bin"), m_data);
    } else {
        EXPECT_NE(m_ftp.GetLastErrorText().find(c.expectInText), std::string::npos)
            << m_ftp.GetLastErrorText();
        EXPECT_TRUE(listFolder(m_out).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpRefusalTest,
    ::testing::Values(
        RefusalCase{"Busy450", {"--fail-first", "1", "--fail-code", "450"}, true, 2, 1, ""},
        RefusalCase{"NoDataConnection425", {"--fail-first", "1", "--fail-code", "425"}, true, 2, 1, ""},
        RefusalCase{"Closing421", {"--fail-first", "1", "--fail-code", "421"}, true, 2, 2, ""},
        RefusalCase{"Refused550", {"--fail-first", "1", "--fail-code", "550"}, false, 1, 1, "550"},
        // Taken for a cut at first; the resumed transfer brings nothing.
        RefusalCase{"SizeClaimedTooLarge",
                    {"--size-reply", std::to_string(kSize + 1)},
                    false,
                    2,
                    2,
                    "partial file (after 1 retry)"}),
    [](const auto& p) { return std::string(p.param.name); });

// The library reports a 421 as a time-out: the failure quotes the reply that came instead.
TEST_F(FtpResumeTest, AClosing421IsQuotedNotTakenForATimeOut) {
    setRetries(0);
    start({"--fail-first", "1", "--fail-code", "421"});
    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 0);
    EXPECT_EQ(m_ftp.GetLastErrorText(),
              "GetFile failed for big.bin: the server replied 421 Refused on request of the test.");
}

// A server that announces 120 MiB, sends 50,000 bytes and replies 426, with no retry: the part
// kept for the next call holds the bytes its record vouches for, not the 120 MiB reserved.
TEST_F(FtpResumeTest, APartKeptAfterAFalseSizeHoldsOnlyWhatArrived) {
    writeFile(m_root + "/lie.bin", randomBytes(100000, 9));
    setRetries(0);
    start({"--size-reply", std::to_string(120 << 20), "--cut-once", "50000"});
    EXPECT_EQ(m_ftp.GetFile("lie.bin", m_out + "/lie.bin"), 0);
    const auto record = parsePartRecord(readFile(m_out + "/.lie.bin.part.json"));
    ASSERT_TRUE(record) << m_ftp.GetLastErrorText();
    EXPECT_EQ(record->received, 50000u);
    struct stat st {};
    ASSERT_EQ(::stat((m_out + "/.lie.bin.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50000);
    EXPECT_LE(st.st_blocks * 512, (50000 + 4095) / 4096 * 4096 + 4096);
}

// A part left by a call cut with no retry has no date of the file, only its own: the next call
// continues it while the server's file is the old one, and starts over once a file of the same
// size replaced it.
class FtpUndatedPartTest : public FtpResumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FtpUndatedPartTest, ResumesInTheNextCallUnlessTheFileWasReplacedSince) {
    const bool replaced = GetParam();
    const time_t hourAgo = std::time(nullptr) - 3600;
    const utimbuf times{hourAgo, hourAgo};
    ::utime((m_root + "/big.bin").c_str(), &times);
    setRetries(0);
    start({"--cut-once", std::to_string(kHalf)});
    const time_t began = std::time(nullptr);
    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 0);
    const auto record = parsePartRecord(readFile(m_out + "/.big.bin.part.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->received, kHalf);
    EXPECT_EQ(record->source.modified, "");  // nothing asked it
    EXPECT_GE(record->created, began);
    EXPECT_LE(record->created, std::time(nullptr));

    std::string expected = m_data;
    if (replaced) {
        expected = randomBytes(kSize, 8);
        writeFile(m_root + "/big.bin", expected);  // dated now, as an upload is
    }
    const uint64_t before = sent();
    ASSERT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 1) << m_ftp.GetLastErrorText();
    EXPECT_EQ(readFile(m_out + "/big.bin"), expected);
    EXPECT_EQ(listFolder(m_out), std::vector<std::string>{"big.bin"});
    if (replaced) {
        EXPECT_TRUE(restarts().empty());
        EXPECT_EQ(sent() - before, kSize);
    } else {
        EXPECT_EQ(restarts(), std::vector<std::string>{"REST " + std::to_string(kHalf)});
        EXPECT_EQ(sent() - before, kSize - kHalf);
    }
}

INSTANTIATE_TEST_SUITE_P(Server, FtpUndatedPartTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "FileReplaced" : "FileUntouched"; });

// A server that will not start where a part ends: one refusal of REST, or of the RETR after it,
// sends that file whole in the same attempt (no retry spent: there are none), and the next file
// whole without asking; a network fault after REST is retried as any other.
struct RestartRefusalCase {
    const char* name;
    std::vector<std::string> misbehaviour;
    bool refused;  // else the fault passes: the files fail (no retries) and keep their parts
};

void PrintTo(const RestartRefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class FtpRestartRefusalTest : public FtpResumeTest,
                              public ::testing::WithParamInterface<RestartRefusalCase> {};

TEST_P(FtpRestartRefusalTest, ARefusedRestartFetchesFromTheStartForTheRestOfTheRun) {
    const RestartRefusalCase& c = GetParam();
    setRetries(0);
    const std::string second = randomBytes(kSize, 9);
    writeFile(m_root + "/second.bin", second);
    const utimbuf times{kMtime, kMtime};
    ::utime((m_root + "/second.bin").c_str(), &times);
    start(c.misbehaviour);
    for (const std::string name : {"big.bin", "second.bin"}) {
        PartRecord record;
        record.source = {sourceDigest("ftp", "127.0.0.1", m_server->port(), kUser, name), kSize, kMdtm, ""};
        record.received = kHalf;
        writeFile(m_out + "/." + name + ".part", (name == "big.bin" ? m_data : second).substr(0, kHalf));
        writeFile(m_out + "/." + name + ".part.json", formatPartRecord(record));
    }

    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), c.refused ? 1 : 0) << m_ftp.GetLastErrorText();
    EXPECT_EQ(restarts(), std::vector<std::string>{"REST " + std::to_string(kHalf)});
    const std::string firstCommands = readFile(m_server->commandFile());
    EXPECT_EQ(m_ftp.GetFile("second.bin", m_out + "/second.bin"), c.refused ? 1 : 0)
        << m_ftp.GetLastErrorText();
    const std::string secondCommands = readFile(m_server->commandFile()).substr(firstCommands.size());
    if (c.refused) {
        EXPECT_EQ(readFile(m_out + "/big.bin"), m_data);
        EXPECT_EQ(readFile(m_out + "/second.bin"), second);
        EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{"big.bin", "second.bin"}));
        EXPECT_EQ(sent(), kSize);
        // Neither the question before a resume nor REST: the part cannot be continued here.
        EXPECT_EQ(secondCommands.find("REST"), std::string::npos) << secondCommands;
        EXPECT_EQ(secondCommands.find("MDTM"), std::string::npos) << secondCommands;
    } else {
        EXPECT_NE(m_ftp.GetLastErrorText().find("425"), std::string::npos) << m_ftp.GetLastErrorText();
        EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{".big.bin.part", ".big.bin.part.json",
                                                               ".second.bin.part", ".second.bin.part.json"}));
        EXPECT_NE(secondCommands.find("REST " + std::to_string(kHalf)), std::string::npos) << secondCommands;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpRestartRefusalTest,
    ::testing::Values(RestartRefusalCase{"RetrAfterRest451", {"--refuse-restart", "451"}, true},
                      RestartRefusalCase{"RetrAfterRest550", {"--refuse-restart", "550"}, true},
                      RestartRefusalCase{"Rest502", {"--refuse-rest", "502"}, true},
                      RestartRefusalCase{"RetrAfterRest425", {"--refuse-restart", "425"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Through a proxy that opens the control tunnel but refuses the data tunnel: a refusal by its
// policy (403) is not tried again; its word that the server is down (503) is.
// About 3 s: a proxy for each code, and the 503 waits the back-off (about 1 s) before its retry.
TEST_F(FtpResumeTest, OnlyAPassingTunnelRefusalIsRetried) {
    setRetries(1);
    for (const int code : {403, 503}) {
        const std::string log = m_dir + "proxy" + std::to_string(code);
        const ServerProcess proxy("proxy_server.py", {"--log", log, "--refuse", "--refuse-code",
                                                      std::to_string(code), "--refuse-from", "2"});
        ASSERT_GT(proxy.port(), 0);
        ::setenv("ftp_proxy", ("http://" + proxy.hostPort()).c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        start();
        EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 0) << code;
        ::unsetenv("ftp_proxy");
        // The retry's note is the proof of a retry: the library itself follows a refused EPSV
        // data tunnel with a PASV one, and opens a new control tunnel to try again.
        size_t controlTunnels = 0;
        for (const auto& line : test::readLines(log))
            controlTunnels += line.rfind("CONNECT " + m_server->hostPort() + " ", 0) == 0;
        if (code == 403) {
            EXPECT_EQ(controlTunnels, 1u);
        }
        EXPECT_EQ(
            m_ftp.GetLastErrorText(),
            std::string("GetFile failed for big.bin: the proxy refused the tunnel to the update server") +
                (code == 403 ? "" : " (after 1 retry)"));
        EXPECT_TRUE(listFolder(m_out).empty()) << code;
    }
}

// Waits the back-off (about 1 s) before its one retry.
TEST_F(FtpResumeTest, SpentRetriesKeepThePartForTheNextCall) {
    setRetries(1);
    start({"--drop-every", std::to_string(kHalf / 2)});
    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 0);
    const std::string text = m_ftp.GetLastErrorText();
    EXPECT_EQ(text.rfind("GetFile failed for big.bin: "), 0u) << text;
    EXPECT_NE(text.find("(after 1 retry)"), std::string::npos) << text;
    EXPECT_EQ(listFolder(m_out), (std::vector<std::string>{".big.bin.part", ".big.bin.part.json"}));
    const auto record = parsePartRecord(readFile(m_out + "/.big.bin.part.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->received, 2 * (kHalf / 2));
    EXPECT_EQ(record->source.size, static_cast<int64_t>(kSize));
    EXPECT_EQ(record->source.modified, kMdtm);  // asked before the retry resumed
    EXPECT_EQ(readFile(m_out + "/.big.bin.part").substr(0, record->received),
              m_data.substr(0, record->received));
}

// Cancel (Disconnect from inside the event) while waiting to try again stops at once, and keeps
// what arrived; the abort flag there is in client_contract_test.cpp.
TEST_F(FtpResumeTest, ADisconnectEndsTheBackOff) {
    start({"--fail-first", "5", "--fail-code", "450"});
    // Judged by events, not by the clock: the fifth check after the refused RETR falls in the
    // first wait (at least 750 ms of checks every 20 ms), and the first "stop" ends it: no
    // further check, no further RETR.
    int checksAfterRetr = 0;
    m_events.abortWhen = [&] { return !commands("RETR ").empty() && ++checksAfterRetr >= 5; };
    m_events.onAbort = [&] { m_ftp.Disconnect(); };
    EXPECT_EQ(m_ftp.GetFile("big.bin", m_out + "/big.bin"), 0);
    ASSERT_TRUE(m_events.abortedAt);
    EXPECT_EQ(m_events.checksAfterAbort, 0);
    EXPECT_NE(m_ftp.GetLastErrorText().find("aborted"), std::string::npos) << m_ftp.GetLastErrorText();
    EXPECT_EQ(commands("RETR ").size(), 1u);
    EXPECT_EQ(m_ftp.IsConnected(), 0);
}

}  // namespace
}  // namespace vutra::net
