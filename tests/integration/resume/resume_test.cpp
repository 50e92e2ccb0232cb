// The ways a transfer can end, through the real program and loopback servers that misbehave on
// request and count the bytes they send: what each leaves in the results file and in updates/
// (the file under its final name only when complete, the resumable part when there is one), and
// what the server had to send.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "JobFixture.h"

using vutra::test::exists;
using vutra::test::readFile;
using vutra::test::writeFile;

namespace {

const std::string kPassphrase = "Qx7!mP2#vL9z";
const std::string kFtpPassword = "s3cret-pw";
constexpr size_t kSize = 1500000;  // the entry's file: big enough to be cut, quick on loopback

// A free port below the system's range for ports it picks itself (for servers given port 0 and for
// the local end of every outgoing connection): the file's server restarts on it for a second run,
// and with other suites running no one else is handed it meanwhile.
int portOutsideTheEphemeralRange() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low <= 10000) return 0;
    std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 100; ++tries) {
        const int candidate = 10000 + static_cast<int>(pick() % static_cast<unsigned>(low - 10000));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(candidate));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        ::close(fd);
        if (free) return candidate;
    }
    return 0;
}

enum class Job { Ftp, Http };
// What is in updates/ before the first run.
enum class Before { Nothing, TheWholeFile, OldAndRecentParts };
// What changes on the server between the runs.
enum class Change {
    Nothing,
    NewDataNewDate,   // dated 100 s after the old file (both long before the runs)
    NewDataSameDate,  // the old file's date
    NewDataDatedNow,  // uploaded between the runs: dated after the part began
    LongerNewDate,
};
// How a run ends.
enum class End {
    ByItself,
    CloseBoxInTheThirdBackOff,  // Ctrl-C, the user's close, while the third back-off is under way
    OnASmallDisk,               // a 64 KiB file system over updates/
    // With a server that takes about 3 s to send the file, once the part's record is saved:
    CancelAt70Percent,  // Cancel clicked
    TermAfterARecord,   // SIGTERM
    KillAfterARecord,   // SIGKILL: nothing runs on the way out
};
// What the server sends in a run, summed over its transfers.
enum class Sent {
    Nothing,
    OnceAndABit,  // the whole file, and at most 5 % more
    TheRest,      // exactly what the part kept by the run before lacks
    Some,         // not checked
};

struct Step {
    std::vector<std::string> server;  // the server's misbehaviour during this run
    int retries;
    End end;
    char downloaded;  // the entry's flag in the results file: '1' or '0'; 0: no results file
    bool partKept;    // .big.bin.part and .big.bin.part.json left behind
    Sent sent;
    int requests;  // the file's transfer requests the server saw (RETR, GET)
};

struct EndCase {
    const char* name;
    Job job;
    Before before;
    bool sha256;  // the entry carries the digest of the file the server has at the first run
    std::vector<Step> runs;
    Change between = Change::Nothing;  // after the first run
};

// How the line of a run ended by the user or the system ends when the entry's part stays.
const std::string kKeptForTheNextRun = "; 1 partly downloaded, kept for the next run\n";

const std::string kHalf = std::to_string(kSize / 2);
const std::string kThird = std::to_string(kSize / 3);
const std::vector<std::string> kPaced{"--rate", std::to_string(kSize / 3)};

const EndCase kCases[] = {
    {"FtpCutAndResumedInOneRun",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 1, End::ByItself, '1', false, Sent::OnceAndABit, 2}}},
    {"HttpCutAndResumedInOneRun",
     Job::Http,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 1, End::ByItself, '1', false, Sent::OnceAndABit, 2}}},
    // Every transfer cut: the retries run out, the part stays; the next run is sent only the rest.
    {"FtpRetriesSpentThenTheNextRunResumes",
     Job::Ftp,
     Before::Nothing,
     true,
     {{{"--drop-every", kThird}, 1, End::ByItself, '0', true, Sent::Some, 2},
      {{}, 1, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"HttpRetriesSpentThenTheNextRunResumes",
     Job::Http,
     Before::Nothing,
     false,
     {{{"--drop-every", kThird}, 1, End::ByItself, '0', true, Sent::Some, 2},
      {{}, 1, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"FtpRefusalIsNotRetried",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--fail-first", "9", "--fail-code", "550"}, 2, End::ByItself, '0', false, Sent::Nothing, 1}}},
    {"HttpNotFoundIsNotRetried",
     Job::Http,
     Before::Nothing,
     false,
     {{{"--fail-first", "9", "--fail-code", "404"}, 2, End::ByItself, '0', false, Sent::Nothing, 1}}},
    // Passing refusals are retried; the file then comes whole in the same run.
    {"FtpBusyServerIsRetried",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--fail-first", "2", "--fail-code", "450"}, 2, End::ByItself, '1', false, Sent::OnceAndABit, 3}}},
    // 421 closes the control connection: the retry logs in again.
    {"FtpServerClosingTheConnectionIsRetried",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--fail-first", "1", "--fail-code", "421"}, 1, End::ByItself, '1', false, Sent::OnceAndABit, 2}}},
    {"HttpBusyServerIsRetried",
     Job::Http,
     Before::Nothing,
     false,
     {{{"--fail-first", "1", "--fail-code", "503"}, 1, End::ByItself, '1', false, Sent::OnceAndABit, 2}}},
    // The server's file changed (same size, another date): the part is dropped, the file fetched
    // whole. The FTP part's record has the file's date from its retry.
    {"FtpSourceChangedBetweenRuns",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--drop-every", kThird}, 1, End::ByItself, '0', true, Sent::Some, 2},
      {{}, 0, End::ByItself, '1', false, Sent::OnceAndABit, 1}},
     Change::NewDataNewDate},
    // A part whose record has only the size (no retry asked the date): a longer file is another.
    {"FtpLongerSourceBetweenRuns",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::OnceAndABit, 1}},
     Change::LongerNewDate},
    // A part left by a run that never asked the date (cut with no retry): over FTP its size alone
    // proves nothing, so without a digest to check the whole, another file of the same size,
    // dated after the part began, is fetched whole rather than spliced onto it...
    {"FtpUndatedPartWithoutADigestIsNotSpliced",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::OnceAndABit, 1}},
     Change::NewDataDatedNow},
    // ...while the same file, dated well before the part began, is continued.
    {"FtpUndatedPartWithoutADigestResumes",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"HttpSourceChangedBetweenRuns",
     Job::Http,
     Before::Nothing,
     false,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::OnceAndABit, 1}},
     Change::NewDataNewDate},
    // A change the server does not show (same size and date): the resumed whole fails its digest,
    // and nothing of it stays.
    {"FtpResumedFileFailingItsDigestIsDropped",
     Job::Ftp,
     Before::Nothing,
     true,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{}, 0, End::ByItself, '0', false, Sent::TheRest, 1}},
     Change::NewDataSameDate},
    // Ended while receiving, after the part's record was saved: the part stays, the next run is
    // sent only what the record does not count.
    {"FtpCancelledTransferResumesInTheNextRun",
     Job::Ftp,
     Before::Nothing,
     true,
     {{kPaced, 0, End::CancelAt70Percent, 0, true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"HttpCancelledTransferResumesInTheNextRun",
     Job::Http,
     Before::Nothing,
     false,
     {{kPaced, 0, End::CancelAt70Percent, 0, true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"FtpTerminatedTransferResumesInTheNextRun",
     Job::Ftp,
     Before::Nothing,
     true,
     {{kPaced, 0, End::TermAfterARecord, 0, true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"FtpKilledTransferWithoutADigestResumesInTheNextRun",
     Job::Ftp,
     Before::Nothing,
     false,
     {{kPaced, 0, End::KillAfterARecord, 0, true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    {"HttpKilledTransferResumesInTheNextRun",
     Job::Http,
     Before::Nothing,
     true,
     {{kPaced, 0, End::KillAfterARecord, 0, true, Sent::Some, 1},
      {{}, 0, End::ByItself, '1', false, Sent::TheRest, 1}}},
    // The close box while waiting to try again: the run ends at once, the part stays as it was.
    // The server cannot open the data connection (425): a network fault, tried again from the
    // part (a refusal after REST would drop it and ask from the start).
    {"FtpCloseBoxDuringABackOff",
     Job::Ftp,
     Before::Nothing,
     true,
     {{{"--cut-once", kHalf}, 0, End::ByItself, '0', true, Sent::Some, 1},
      {{"--fail-first", "9", "--fail-code", "425"},
       3,
       End::CloseBoxInTheThirdBackOff,
       0,
       true,
       Sent::Nothing,
       3}}},
    {"FtpPartsOlderThanTwoWeeksAreRemoved",
     Job::Ftp,
     Before::OldAndRecentParts,
     false,
     {{{}, 0, End::ByItself, '1', false, Sent::OnceAndABit, 1}}},
    {"FtpFullDiskFailsAtOnceAndLeavesNothing",
     Job::Ftp,
     Before::Nothing,
     false,
     {{{}, 1, End::OnASmallDisk, '0', false, Sent::Some, 1}}},
    {"FtpFileAlreadyThereIsNotFetched",
     Job::Ftp,
     Before::TheWholeFile,
     true,
     {{{}, 1, End::ByItself, '1', false, Sent::Nothing, 0}}},
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

// Bytes that differ along the file and between versions, so that data from the wrong offset or
// the wrong version shows.
std::string fileData(unsigned seed, size_t size = kSize) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

void setModified(const std::string& path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class TransferEnds : public vutra::test::JobFixture, public testing::WithParamInterface<EndCase> {
  protected:
    TransferEnds() : JobFixture({}) {}

    void SetUp() override {
        JobFixture::SetUp();
        makeFolders({"data/ann/err", "data/http", "ftp", "ftp/files", "ftp/pub", "site", "site/oth",
                     "site/oth/sec", "site/files", "site/files/updates"});
        served = fileData(1);
        writeFile(serverFile(), served);
        setModified(serverFile(), std::time(nullptr) - 3600);
    }

    bool ftp() const { return GetParam().job == Job::Ftp; }
    std::string serverFile() const {
        return root + (ftp() ? "ftp/files/big.bin" : "site/files/updates/big.bin");
    }
    std::string part() const { return dd + "updates/.big.bin.part"; }
    std::string record() const { return dd + "updates/.big.bin.part.json"; }

    // The servers for one run, with that run's misbehaviour and fresh logs. The file's server
    // keeps its port: a part belongs to one host, port and path.
    void startServers(const std::vector<std::string>& misbehaviour) {
        ftpServer.reset();
        site.reset();
        for (const char* log : {"count", "requests"}) ::unlink((root + log).c_str());
        std::vector<std::string> args{"--count", root + "count", "--port", std::to_string(port)};
        args.insert(args.end(), misbehaviour.begin(), misbehaviour.end());
        if (!ftp()) {
            args.insert(args.end(), {"--root", root + "site/files", "--log", root + "requests"});
            site.emplace("http_server.py", args);
            ASSERT_NE(site->port(), 0);
            port = site->port();
            return;
        }
        args.insert(args.end(), {"--user", "velmora", "--password", kFtpPassword, "--root", root + "ftp",
                                 "--commands", root + "requests"});
        ftpServer.emplace("ftp_server.py", args);
        ASSERT_NE(ftpServer->port(), 0);
        port = ftpServer->port();
        const auto sealed = vutra::test::run(
            {"/bin/sh", "-c", "printf '%s\\n' \"$PW\" | " VUTRA_SEAL_BIN " \"$HOST\" velmora"},
            {{"PW", kFtpPassword},
             {"HOST", ftpServer->hostPort()},
             {"VUTRA_CREDENTIALS_PASSPHRASE", kPassphrase}});
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        writeFile(root + "site/oth/sec/ftp.xml", sealed.out);
        site.emplace("site_server.py", std::vector<std::string>{"--root", root + "site"});
        ASSERT_NE(site->port(), 0);
    }

    std::map<std::string, std::string> runEnv(int retries) {
        std::map<std::string, std::string> env{{"VUTRA_RETRIES", std::to_string(retries)}};
        if (ftp()) {
            env["VUTRA_CREDENTIALS_PASSPHRASE"] = kPassphrase;
            env["VUTRA_FTP_TLS"] = "off";
        } else {
            env["VUTRA_HTTP_JOB"] = "1";
        }
        return env;
    }

    void writeVars(const std::string& digest) {
        const std::string sha = digest.empty() ? "" : " sha256=\"" + digest + "\"";
        writeFile(dd + "vars.xml",
                  ftp() ? R"(<vars ver="2" ftp_src="pub"><file title="Big" pname="big.bin" )"
                          R"(name="big.bin")" +
                              sha + "/></vars>"
                        : R"(<vars ver="2"><file title="Big" name="big.bin")" + sha + "/></vars>");
    }

    // The bytes the server sent in this run, and its transfer requests for the file.
    uint64_t bytesSent() {
        uint64_t sum = 0;
        for (const auto& line : vutra::test::readLines(root + "count")) {
            std::istringstream in(line);
            std::string name;
            uint64_t n = 0;
            in >> name >> n;
            EXPECT_EQ(name, ftp() ? "files/big.bin" : "updates/big.bin");
            sum += n;
        }
        return sum;
    }
    int requests() { return countLines(root + "requests", ftp() ? "RETR " : "/files/updates/big.bin"); }

    // How many bytes the part's record says it holds; 0 when there is no part.
    uint64_t recordedBytes() {
        if (!exists(record())) return 0;
        return nlohmann::json::parse(readFile(record())).value("received", uint64_t{0});
    }

    static std::string sha256Of(const std::string& path) {
        const auto r = vutra::test::run({"/usr/bin/sha256sum", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 64);
    }

    // Runs the job as the run says it ends; returns its exit status and what it printed.
    vutra::test::RunResult runAs(const Step& run) {
        if (run.end == End::OnASmallDisk) return runOnASmallDisk(runEnv(run.retries));
        if (run.end == End::CloseBoxInTheThirdBackOff) {
            // The third refusal starts a wait of 4 s (3 s at least): Ctrl-C comes 0.2 s into it and
            // the program must be gone well before the wait would be over.
            return runScript(
                "\"$0\" \"$1\" & pid=$!; n=0; "
                "until c=$(grep -c RETR \"$REQ\" 2>/dev/null); [ \"${c:-0}\" -ge 3 ] || [ $n -ge 1000 ]; do "
                "sleep 0.02; n=$((n+1)); done; sleep 0.2; t0=$(date +%s%N); kill -INT $pid; wait $pid; s=$?; "
                "echo $s $(( ($(date +%s%N) - t0) / 1000000 ))",
                withRequests(runEnv(run.retries)));
        }
        auto env = runEnv(run.retries);
        if (run.end == End::CancelAt70Percent) env["VUTRA_HEADLESS_CANCEL_AT_PERCENT"] = "70";
        if (run.end == End::KillAfterARecord) {
            // The record is created before its first count is written into it: the run ends only
            // once a whole record counts some bytes.
            return runScript(
                std::string("\"$0\" \"$1\" & pid=$!; n=0; ") +
                    "until grep -qs '\"received\":[1-9]' \"$UPD/.big.bin.part.json\" || [ $n -ge 500 ]; "
                    "do sleep 0.02; n=$((n+1)); done; kill -KILL $pid; wait $pid; echo $?",
                env);
        }
        if (run.end == End::TermAfterARecord) {
            // A SIGTERM cleans up: until the first record is whole the part and its record are
            // removed together, and the record is readable a moment before that ends. A second
            // count, saved by the same worker, shows the first save is over.
            return runScript(
                std::string("\"$0\" \"$1\" & pid=$!; n=0; first=; ") +
                    "until r=$(grep -os '\"received\":[1-9][0-9]*' \"$UPD/.big.bin.part.json\"); "
                    "[ -n \"$r\" ] && [ -n \"$first\" ] && [ \"$r\" != \"$first\" ] || [ $n -ge 500 ]; "
                    "do [ -z \"$first\" ] && first=$r; sleep 0.02; n=$((n+1)); done; "
                    "kill -TERM $pid; wait $pid; echo $?",
                env);
        }
        return runJob(env);
    }

    std::map<std::string, std::string> withRequests(std::map<std::string, std::string> env) {
        env["REQ"] = root + "requests";
        return env;
    }

    std::optional<vutra::test::ServerProcess> ftpServer;
    std::string served;                         // what the server has now
    int port = portOutsideTheEphemeralRange();  // the file's server's (0: one it is given)
};

// A row runs the program once or twice, some waiting out a back-off or a kill: 3 s to 9 s when busy.
TEST_P(TransferEnds, LeaveWhatTheyShould) {
    const EndCase& c = GetParam();
    std::set<std::string> others;  // what else updates/ holds when the runs are over
    if (c.before == Before::TheWholeFile) writeFile(dd + "updates/big.bin", served);
    if (c.before == Before::OldAndRecentParts) {
        const time_t now = std::time(nullptr);
        const std::pair<const char*, int> parts[] = {{"old", 15}, {"recent", 13}};
        for (const auto& [name, days] : parts) {
            for (const std::string suffix : {".part", ".part.json"}) {
                const std::string path = dd + "updates/." + name + ".bin" + suffix;
                writeFile(path, suffix == ".part" ? std::string(1000, 'p')
                                                  : R"({"version":1,"source":"00","size":5000,"modified":"",)"
                                                    R"("etag":"","received":1000})");
                setModified(path, now - days * 86400);
            }
        }
        others = {".recent.bin.part", ".recent.bin.part.json"};
    }
    writeVars(c.sha256 ? sha256Of(serverFile()) : "");
    struct stat before {};
    ::stat((dd + "updates/big.bin").c_str(), &before);

    for (size_t i = 0; i < c.runs.size(); ++i) {
        const Step& run = c.runs[i];
        SCOPED_TRACE("run " + std::to_string(i + 1));
        if (i == 1 && c.between != Change::Nothing) {
            struct stat st {};
            ASSERT_EQ(::stat(serverFile().c_str(), &st), 0);
            served = fileData(2, c.between == Change::LongerNewDate ? kSize + 1000 : kSize);
            writeFile(serverFile(), served);
            if (c.between != Change::NewDataDatedNow)
                setModified(serverFile(),
                            c.between == Change::NewDataSameDate ? st.st_mtime : st.st_mtime + 100);
        }
        startServers(run.server);
        if (HasFatalFailure()) return;
        const uint64_t kept = recordedBytes();
        ::unlink((dd + "vars_downloaded.xml").c_str());
        const auto r = runAs(run);

        if (run.end == End::OnASmallDisk) {
            if (r.out.empty()) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;
            // The listing from inside: nothing, not even a part; then the status of a run that
            // downloaded nothing.
            EXPECT_EQ(r.out, "5\n") << r.err;
            const std::string failure = readFile(dd + "err_ftp_getfile.xml");
            EXPECT_NE(failure.find("the disk is full (reserving the " + std::to_string(kSize) +
                                   " bytes announced)"),
                      std::string::npos)
                << failure;
        } else if (run.end == End::CloseBoxInTheThirdBackOff) {
            std::istringstream out(r.out);
            int status = -1, ms = -1;
            out >> status >> ms;
            EXPECT_EQ(status, 2) << r.out << r.err;
            EXPECT_LT(ms, 2000) << "the close waited for the back-off";
            EXPECT_EQ(r.err, "vutra: cancelled: 0 entries downloaded" + kKeptForTheNextRun);
            EXPECT_FALSE(exists(dd + "vars_downloaded.xml"));
            EXPECT_EQ(recordedBytes(), kept);
        } else if (run.end == End::CancelAt70Percent) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.err, "vutra: cancelled: 0 entries downloaded" + kKeptForTheNextRun);
            EXPECT_FALSE(exists(dd + "vars_downloaded.xml"));
        } else if (run.end == End::TermAfterARecord || run.end == End::KillAfterARecord) {
            EXPECT_EQ(r.out, run.end == End::TermAfterARecord ? "2\n" : "137\n") << r.err;
            if (run.end == End::TermAfterARecord) {
                EXPECT_EQ(r.err,
                          "vutra: closed by the system (SIGTERM): 0 entries downloaded" + kKeptForTheNextRun);
            }
            EXPECT_FALSE(exists(dd + "vars_downloaded.xml"));
        } else {
            EXPECT_EQ(r.status, run.downloaded == '1' ? 0 : 5) << r.err;
        }
        if (run.downloaded) {
            const std::string results = readFile(dd + "vars_downloaded.xml");
            EXPECT_NE(results.find(std::string("downloaded=\"") + run.downloaded + "\""), std::string::npos)
                << results << r.err;
        }
        if (run.downloaded == '1') {
            EXPECT_TRUE(readFile(dd + "updates/big.bin") == served) << "the file is not the server's";
        } else {
            EXPECT_FALSE(exists(dd + "updates/big.bin"));
        }
        EXPECT_EQ(exists(part()), run.partKept);
        EXPECT_EQ(exists(record()), run.partKept);
        if (run.partKept) {
            EXPECT_GT(recordedBytes(), 0u);
        }
        std::set<std::string> expected = others;
        if (run.downloaded == '1') expected.insert("big.bin");
        if (run.partKept) expected.insert({".big.bin.part", ".big.bin.part.json"});
        const auto listed = vutra::test::listFolder(dd + "updates");
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);

        const uint64_t sent = bytesSent();
        switch (run.sent) {
            case Sent::Nothing:
                EXPECT_EQ(sent, 0u);
                break;
            case Sent::OnceAndABit:
                EXPECT_GE(sent, served.size());
                EXPECT_LE(sent, served.size() + served.size() / 20);
                break;
            case Sent::TheRest:
                EXPECT_GT(kept, 0u);
                EXPECT_EQ(sent, served.size() - kept);
                break;
            case Sent::Some:
                break;
        }
        EXPECT_EQ(requests(), run.requests);
    }
    if (c.before == Before::TheWholeFile) {
        // Left as it was, not written again; its row ticked after one progress event of 100.
        struct stat after {};
        ASSERT_EQ(::stat((dd + "updates/big.bin").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        std::vector<std::string> progress;
        for (const auto& line : transcript()) {
            if (line.find("SetFileProgress") != std::string::npos) progress.push_back(line);
        }
        EXPECT_EQ(progress, (std::vector<std::string>{R"({"op":"SetFileProgress","percent":0})",
                                                      R"({"op":"SetFileProgress","percent":100})"}));
        EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":0,"done":true})"));
    }
}

INSTANTIATE_TEST_SUITE_P(Job, TransferEnds, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

}  // namespace
