// The HTTP update job, chosen by the http_job setting, against a real loopback web site.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "JobFixture.h"
#include "SignedCases.h"

using vutra::test::exists;
using vutra::test::readFile;
using vutra::test::writeFile;

namespace {

// A web site that serves the update files, for runs of the job. Each test starts it and runs the
// program: about a second when the machine is idle, more when busy; a test that needs more says why.
class HttpJob : public vutra::test::JobFixture {
  protected:
    HttpJob() : JobFixture({{"VUTRA_HTTP_JOB", "1"}}) {}

    void SetUp() override {
        JobFixture::SetUp();
        makeFolders({"data/http", "site", "site/files", "site/files/updates"});
        writeFile(root + "site/files/updates/core.so", std::string(100000, 'c'));
        writeFile(root + "site/files/updates/help file.zip", "help");
        writeFile(root + "site/files/updates/notes.txt", "notes");
        writeFile(root + "site/files/updates/slow.bin", std::string(4 << 20, 's'));
        site.emplace("site_server.py",
                     std::vector<std::string>{"--root", root + "site", "--log", root + "site.log"});
        ASSERT_NE(site->port(), 0);
    }

    void writeVars(const std::string& names) {
        std::string entries;
        int n = 0;
        for (size_t b = 0, e; b < names.size(); b = e + 1) {
            e = names.find(',', b);
            if (e == std::string::npos) e = names.size();
            entries +=
                "<file title=\"Entry " + std::to_string(n++) + "\" name=\"" + names.substr(b, e - b) + "\"/>";
        }
        writeFile(dd + "vars.xml", "<vars ver=\"2\">" + entries + "</vars>");
    }

    std::string updateFlag() { return readFile(dd + "updates.xml"); }
};

const std::string kFlag1 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<upd>\n  <update>1</update>\n</upd>\n";
const std::string kFlag0 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<upd>\n  <update>0</update>\n</upd>\n";

TEST_F(HttpJob, ThreeEntriesAllDownloading) {
    writeVars("core.so,help file.zip,notes.txt");
    writeFile(dd + "updates.xml", "old flag");
    const auto r = runJob();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vutra: downloaded 3 of 3 entries into " + dd + "updates/\n");
    for (int row : {0, 1, 2}) {
        EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":)" + std::to_string(row) +
                                  R"(,"done":true})"));
    }
    const std::string results = readFile(dd + "vars_downloaded.xml");
    for (const char* name : {"core.so", "help file.zip", "notes.txt"}) {
        EXPECT_NE(results.find("name=\"" + std::string(name) + "\" downloaded=\"1\""), std::string::npos)
            << results;
    }
    EXPECT_EQ(updateFlag(), kFlag1);
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
    EXPECT_TRUE(transcriptHas(R"({"op":"MsgBox","title":"Complete","text":"The files were downloaded )"
                              R"(successfully.  Velmora will be upgraded upon exiting.","style":64})"));
    EXPECT_EQ(readFile(dd + "updates/help file.zip"), "help");
    EXPECT_EQ(readFile(dd + "updates/core.so"), std::string(100000, 'c'));
    // The blank in the name is sent encoded as one path.
    EXPECT_NE(readFile(root + "site.log").find("200 /files/updates/help%20file.zip"), std::string::npos);
    // The cookie folder is made under the data folder, once.
    EXPECT_TRUE(exists(root + "data/http/cookies"));
}

TEST_F(HttpJob, OnlyTheLastFailing) {
    writeVars("core.so,notes.txt,missing.bin");
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(lastLine(r.err), "vutra: exit status 5: 2 of 3 entries downloaded");
    // The HTTP job keeps no error file: the failure's text is on standard error.
    EXPECT_EQ(r.err.rfind("vutra: downloaded 2 of 3 entries into " + dd +
                              "updates/\n"
                              "vutra: not downloaded: \"Entry 2\" (missing.bin): ",
                          0),
              0u)
        << r.err;
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="notes.txt" downloaded="1")"), std::string::npos);
    EXPECT_NE(results.find(R"(name="missing.bin" downloaded="0")"), std::string::npos);
    EXPECT_EQ(updateFlag(), kFlag0);
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"No files downloaded."}));
    EXPECT_FALSE(exists(dd + "updates/missing.bin"));
}

TEST_F(HttpJob, OnlyTheFirstFailingAndNamesThatLeaveTheFolder) {
    writeVars("../escape.txt,core.so,notes.txt");
    EXPECT_EQ(runJob().status, 5);
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="../escape.txt" downloaded="0")"), std::string::npos);
    EXPECT_EQ(updateFlag(), kFlag1);
    // The box the last entry chose, saying that not every entry arrived.
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
    EXPECT_TRUE(transcriptHas(R"({"op":"MsgBox","title":"Complete","text":"2 of 3 files were downloaded.  )"
                              R"(Velmora will be upgraded upon exiting.","style":64})"));
    // The failed row is left as it was: never marked either way.
    EXPECT_FALSE(transcriptHas(R"({"op":"MarkCompletedEntry","index":0)"));
    EXPECT_FALSE(exists(dd + "escape.txt"));
    EXPECT_EQ(readFile(root + "site.log").find("escape"), std::string::npos);
}

// Names of the downloader's own files beside a destination are refused like "..", and never
// asked for: a download of ".notes.txt.part" would become notes.txt's part, one of
// ".core.so.part.json" would be removed when core.so's part opened, one of ".vutra-AbC123" swept.
TEST_F(HttpJob, NamesOfTheDownloadersOwnFilesAreRefused) {
    const std::vector<std::string> refused = {".notes.txt.part", ".core.so.part.json", ".vutra-AbC123"};
    for (const auto& name : refused) writeFile(root + "site/files/updates/" + name, "the site's " + name);
    writeVars(".notes.txt.part,notes.txt,.core.so.part.json,core.so,.vutra-AbC123");
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    const std::string results = readFile(dd + "vars_downloaded.xml");
    for (const auto& name : refused) {
        EXPECT_NE(results.find("name=\"" + name + "\" downloaded=\"0\""), std::string::npos)
            << name << results;
        EXPECT_EQ(readFile(root + "site.log").find(name), std::string::npos) << name;
    }
    for (const char* name : {"notes.txt", "core.so"})
        EXPECT_NE(results.find("name=\"" + std::string(name) + "\" downloaded=\"1\""), std::string::npos)
            << name;
    EXPECT_EQ(readFile(dd + "updates/notes.txt"), "notes");
    EXPECT_EQ(readFile(dd + "updates/core.so"), std::string(100000, 'c'));
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"), (std::vector<std::string>{"core.so", "notes.txt"}));
    EXPECT_NE(
        r.err.find("the file name \".vutra-AbC123\" has the form of the downloader's own temporary files"),
        std::string::npos)
        << r.err;
}

TEST_F(HttpJob, AnExistingCookieFolderIsLeftAlone) {
    ::mkdir((root + "data/http/cookies").c_str(), 0700);
    writeFile(root + "data/http/cookies/keep", "mine");
    writeVars("notes.txt");
    EXPECT_EQ(runJob().status, 0);
    EXPECT_EQ(readFile(root + "data/http/cookies/keep"), "mine");
    EXPECT_TRUE(exists(dd + "updates/notes.txt"));
}

TEST_F(HttpJob, AMissingHttpFolderIsReported) {
    ::rmdir((root + "data/http").c_str());
    writeVars("notes.txt");
    EXPECT_EQ(runJob().status, 1);
    const auto reports = vutra::test::listFolder(root + "reports");
    ASSERT_EQ(reports.size(), 1u);
    const auto report = nlohmann::json::parse(readFile(root + "reports/" + reports[0]));
    EXPECT_EQ(report["procedure"], "DownloadHTTP");
    EXPECT_EQ(report["number"], 76);
    EXPECT_NE(
        std::string(report["report"]).find("<strCookieDir>" + root + "data/http/cookies</strCookieDir>"),
        std::string::npos);
    EXPECT_FALSE(exists(dd + "vars_downloaded.xml"));
}

TEST_F(HttpJob, CancelDuringADownloadLeavesNoFileButAResumablePart) {
    writeVars("slow.bin");
    const auto r = runJob({{"VUTRA_HEADLESS_CANCEL_AT_PERCENT", "5"}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(notNothingOrAResumablePart(dd + "updates", "slow.bin"), "");
    EXPECT_FALSE(exists(dd + "vars_downloaded.xml"));
    EXPECT_FALSE(exists(dd + "updates.xml"));
}

TEST_F(HttpJob, SilentRunShowsNothingAndWritesTheSameFiles) {
    writeVars("core.so,notes.txt");
    writeEnv("<silent>1</silent>");
    EXPECT_EQ(runJob().status, 0);
    EXPECT_TRUE(boxTitles().empty());
    EXPECT_FALSE(transcriptHas(R"({"op":"SetWindowVisible","on":true})"));
    EXPECT_FALSE(transcriptHas("Initializing..."));
    EXPECT_EQ(updateFlag(), kFlag1);
    EXPECT_TRUE(exists(dd + "updates/notes.txt"));
}

// A site that says it is busy (503, 429, with Retry-After: 1) is waited for on the job's budget,
// spending no retry; a spent budget fails the next busy answer at once, and with no budget the
// answers spend retries. About 3 s, 2 s and 1 s of waiting.
TEST_F(HttpJob, BusyAnswersWaitOnTheJobsBudget) {
    writeVars("notes.txt");
    const struct {
        const char* what;
        const char* code;
        const char* busySeconds;
        const char* retries;
        int busyAnswers;      // the site's
        int asked;            // requests the job made
        std::string failure;  // empty: downloaded
    } cases[] = {
        {"within the budget", "503", "600", "0", 3, 4, ""},
        {"past the budget", "429", "2", "0", 10, 3, "HTTP 429 Too Many Requests"},
        {"no budget", "503", "0", "1", 3, 2, "HTTP 503 Service Unavailable (after 1 retry)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((root + "site.log").c_str());
        ::unlink((dd + "updates/notes.txt").c_str());
        site.emplace("site_server.py",
                     std::vector<std::string>{"--root", root + "site", "--log", root + "site.log",
                                              "--fail-first", std::to_string(c.busyAnswers), "--busy-code",
                                              c.code, "--retry-after", "1"});
        ASSERT_NE(site->port(), 0);
        const auto r = runJob({{"VUTRA_BUSY_SECONDS", c.busySeconds}, {"VUTRA_RETRIES", c.retries}});
        EXPECT_EQ(countLines(root + "site.log", "/files/updates/notes.txt"), c.asked);
        if (c.failure.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile(dd + "updates/notes.txt"), "notes");
        } else {
            EXPECT_EQ(r.status, 5);
            EXPECT_NE(r.err.find("notes.txt: " + c.failure + "\n"), std::string::npos) << r.err;
        }
    }
}

TEST_F(HttpJob, AnswersThatCarryNoWholeFileFailTheirEntry) {
    writeFile(root + "site/files/updates/nocontent.bin", "data");
    writeFile(root + "site/files/updates/twolengths.bin", std::string(1000, 't'));
    writeVars("nocontent.bin,twolengths.bin,notes.txt");
    EXPECT_EQ(runJob().status, 5);
    const std::string results = readFile(dd + "vars_downloaded.xml");
    for (const char* name : {"nocontent.bin", "twolengths.bin"}) {
        EXPECT_NE(results.find("name=\"" + std::string(name) + "\" downloaded=\"0\""), std::string::npos)
            << results;
    }
    EXPECT_NE(results.find(R"(name="notes.txt" downloaded="1")"), std::string::npos) << results;
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(HttpJob, AFullDiskFailsTheEntryAtOnceAndLeavesNothing) {
    writeVars("core.so,notes.txt");
    const auto r = runOnASmallDisk();
    if (r.out.empty()) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;
    EXPECT_EQ(r.out, "notes.txt\n5\n") << r.err;
    // The announced size is reserved before any data is written.
    EXPECT_NE(r.err.find("the disk is full (reserving the 100000 bytes announced)"), std::string::npos)
        << r.err;
    EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(name="core.so" downloaded="0")"),
              std::string::npos);
}

// A job file that cannot be saved (here a folder holds its name, which stops the superuser too)
// is named with the reason, once, and the run ends with 5 although every entry arrived.
// Three runs of the program.
TEST_F(HttpJob, JobFilesThatCannotBeSavedAreNamedAndEndWithStatus5) {
    writeVars("notes.txt");
    for (const char* name : {"vars_downloaded.xml", "updates.xml"}) {
        SCOPED_TRACE(name);
        ::unlink((dd + name).c_str());
        ::unlink((root + "transcript.jsonl").c_str());
        ASSERT_EQ(::mkdir((dd + name).c_str(), 0700), 0);
        const auto r = runJob();
        EXPECT_EQ(r.status, 5) << r.err;
        const std::string what = *name == 'v' ? "results file" : "update flag file";
        EXPECT_EQ(r.err, "vutra: the " + what + " \"" + dd + name + "\" was not saved: Is a directory\n" +
                             "vutra: downloaded 1 of 1 entry into " + dd + "updates/\n" +
                             "vutra: exit status 5: 1 of 1 entries downloaded\n");
        EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
        // Nothing half-written is left beside it.
        for (const auto& left : vutra::test::listFolder(dd)) EXPECT_NE(left.rfind(".vutra-", 0), 0u) << left;
        ::rmdir((dd + name).c_str());
    }
    EXPECT_EQ(runJob().status, 0);
}

// An https site may send a download on to https, never to http; an http site may send it on
// to https.
// Runs of the program against a TLS site and a plain one, the plain one started twice.
TEST_F(HttpJob, RedirectsNeverLeaveHttps) {
    const auto& tls = vutra::test::certificate();
    writeFile(root + "site/files/updates/up.txt", "upgraded");
    // The secure site sends "moved" names to the plain one, which sends "up" names back.
    std::optional<vutra::test::ServerProcess> plain;
    plain.emplace("site_server.py",
                  std::vector<std::string>{"--root", root + "site", "--log", root + "plain.log"});
    ASSERT_NE(plain->port(), 0);
    vutra::test::ServerProcess secure(
        "site_server.py", {"--root", root + "site", "--log", root + "secure.log", "--tls", tls.cert, tls.key,
                           "--redirect", "moved=http://" + plain->hostPort()});
    ASSERT_NE(secure.port(), 0);
    // The plain site again on the same port, now knowing where the secure one is.
    const std::string plainPort = std::to_string(plain->port());
    plain.reset();
    plain.emplace("site_server.py",
                  std::vector<std::string>{"--root", root + "site", "--log", root + "plain.log", "--port",
                                           plainPort, "--redirect", "up=https://" + secure.hostPort()});
    ASSERT_NE(plain->port(), 0);

    writeFile(root + "site/files/updates/moved.txt", "must not arrive");
    writeVars("notes.txt,moved.txt");
    EXPECT_EQ(runJob({{"VUTRA_SITE_HOST", secure.hostPort()},
                      {"VUTRA_SITE_SCHEME", "https"},
                      {"VUTRA_CA_FILE", tls.cert}})
                  .status,
              5);
    std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="notes.txt" downloaded="1")"), std::string::npos) << results;
    EXPECT_NE(results.find(R"(name="moved.txt" downloaded="0")"), std::string::npos) << results;
    EXPECT_NE(readFile(root + "secure.log").find("302 /files/updates/moved.txt"), std::string::npos);
    EXPECT_EQ(readFile(root + "plain.log"), "");

    writeVars("up.txt");
    EXPECT_EQ(runJob({{"VUTRA_SITE_HOST", plain->hostPort()}, {"VUTRA_CA_FILE", tls.cert}}).status, 0);
    results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="up.txt" downloaded="1")"), std::string::npos) << results;
    EXPECT_EQ(readFile(dd + "updates/up.txt"), "upgraded");
    EXPECT_NE(readFile(root + "secure.log").find("200 /files/updates/up.txt"), std::string::npos);
}

}  // namespace

TEST_F(HttpJob, ADownloadNeverFollowsASymlinkOutOfTheUpdatesFolder) {
    ::mkdir((root + "outside").c_str(), 0700);
    ::mkdir((root + "site/files/updates/sub").c_str(), 0700);
    writeFile(root + "outside/notes.txt", "keep");
    writeFile(root + "site/files/updates/sub/notes.txt", "replaced");
    ASSERT_EQ(::symlink((root + "outside").c_str(), (dd + "updates/sub").c_str()), 0);
    writeVars("sub/notes.txt,notes.txt");
    EXPECT_EQ(runJob().status, 5);
    EXPECT_EQ(readFile(root + "outside/notes.txt"), "keep");
    EXPECT_EQ(vutra::test::listFolder(root + "outside"), (std::vector<std::string>{"notes.txt"}));
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="sub/notes.txt" downloaded="0")"), std::string::npos) << results;
    EXPECT_NE(results.find(R"(name="notes.txt" downloaded="1")"), std::string::npos) << results;
}

// The reserve on the data folder's disk: no file system here keeps a million GiB free, so every
// download stops at its first data (or its reservation), names the setting and leaves nothing.
TEST_F(HttpJob, ADownloadStopsWhereTheDiskWouldKeepLessThanTheReserve) {
    writeVars("core.so,notes.txt");
    const auto r = runJob({{"VUTRA_MIN_FREE_SPACE", "1000000g"}});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("the data folder's disk would keep less than 1000000G free (min_free_space)"),
              std::string::npos)
        << r.err;
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="core.so" downloaded="0")"), std::string::npos) << results;
    EXPECT_NE(results.find(R"(name="notes.txt" downloaded="0")"), std::string::npos) << results;
    EXPECT_TRUE(vutra::test::listFolder(dd + "updates").empty());
}

namespace {

// Several connections against a site that sends each file in pieces 50 ms apart (http_server.py,
// --rate), so that the transfers overlap; it logs each request's client port and cookies.
class HttpParallelJob : public HttpJob {
  protected:
    void SetUp() override {
        HttpJob::SetUp();
        for (char c = 'a'; c <= 'f'; ++c)
            writeFile(root + "site/files/updates/" + c + ".txt", std::string(5000, c));
        site.emplace("http_server.py", std::vector<std::string>{"--root", root + "site/files", "--log",
                                                                root + "http.log", "--rate", "40000"});
        ASSERT_NE(site->port(), 0);
        // A cookie of an earlier run, which every request must carry.
        ::mkdir((root + "data/http/cookies").c_str(), 0700);
        writeFile(root + "data/http/cookies/cookies.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc123\n");
    }

    // What a run shows, the same whatever the connections: the transcript without its progress
    // events and "N% Complete" titles, the results, the update flag, the folder and standard error.
    std::vector<std::string> seen(const vutra::test::RunResult& r) {
        std::vector<std::string> out = transcriptWithoutProgress();
        out.push_back("status " + std::to_string(r.status));
        out.push_back(r.err);
        out.push_back(readFile(dd + "vars_downloaded.xml"));
        out.push_back(updateFlag());
        for (const auto& name : vutra::test::listFolder(dd + "updates")) out.push_back(name);
        return out;
    }

    // The client ports the site saw; every request carried the stored cookie.
    std::set<std::string> connections() {
        std::set<std::string> ports;
        for (const auto& line : vutra::test::readLines(root + "http.log")) {
            EXPECT_NE(line.find("cookie=session=abc123"), std::string::npos) << line;
            ports.insert(line.substr(0, line.find(' ')));
        }
        return ports;
    }

    // Before a run: no file of an earlier one.
    void clean() {
        for (const auto& name : vutra::test::listFolder(dd + "updates"))
            std::remove((dd + "updates/" + name).c_str());
        for (const char* f : {"vars_downloaded.xml", "updates.xml"}) std::remove((dd + f).c_str());
        std::remove((root + "transcript.jsonl").c_str());
        std::remove((root + "http.log").c_str());
    }
};

// A missing file and one that fails its digest among small files that arrive in pieces. Two full
// runs of the job.
TEST_F(HttpParallelJob, FourConnectionsShowWhatOneShows) {
    std::string entries;
    for (const char* name : {"a.txt", "help file.zip", "missing.bin"})
        entries += std::string(R"(<file title=")") + name + R"(" name=")" + name + R"("/>)";
    entries += R"(<file title="Checked" name="c.txt" sha256=")" + std::string(64, '0') + R"("/>)";
    for (const char* name : {"d.txt", "e.txt", "f.txt", "b.txt"})
        entries += std::string(R"(<file title=")") + name + R"(" name=")" + name + R"("/>)";
    writeFile(dd + "vars.xml", "<vars ver=\"2\">" + entries + "</vars>");

    const auto one = runJob({{"VUTRA_CONNECTIONS", "1"}});
    EXPECT_EQ(one.status, 5) << one.err;
    const auto alone = seen(one);
    expectProgressRises(true);
    EXPECT_EQ(connections().size(), 1u);
    clean();
    const auto four = runJob({{"VUTRA_CONNECTIONS", "4"}});
    EXPECT_EQ(seen(four), alone);
    expectProgressRises(true);
    // More than one connection served the files, never more than four.
    const auto ports = connections();
    EXPECT_GT(ports.size(), 1u);
    EXPECT_LE(ports.size(), 4u);
    EXPECT_EQ(readFile(dd + "updates/b.txt"), std::string(5000, 'b'));
    EXPECT_EQ(readFile(dd + "updates/help file.zip"), "help");
}

// A server that takes two connections at once closes the others unanswered: the job goes on with
// what it has and gets every file, none failed (or retried) for it.
TEST_F(HttpParallelJob, AServerAllowingTwoConnectionsStillGetsEveryFile) {
    site.emplace("http_server.py",
                 std::vector<std::string>{"--root", root + "site/files", "--log", root + "http.log", "--rate",
                                          "40000", "--max-connections", "2"});
    ASSERT_NE(site->port(), 0);
    std::string entries;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
        entries += std::string(R"(<file title=")") + name + R"(" name=")" + name + R"("/>)";
    writeFile(dd + "vars.xml", "<vars ver=\"2\">" + entries + "</vars>");
    // Without retries a refusal met in an entry's own turn would fail it.
    const auto r = runJob({{"VUTRA_CONNECTIONS", "4"}, {"VUTRA_RETRIES", "0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(readFile(dd + "updates/" + c + ".txt"), std::string(5000, c));
}

// Eight files of 20,000,000 bytes on a 100 MiB disk that must keep 30M free: one connection places
// the first three, and eight place the same three however their transfers race, the downloads
// begun ahead giving way to the entry whose turn it is. Each round moves 60 to 160 MB over
// loopback into memory: a few seconds in all.
TEST_F(HttpJob, ASmallDiskHoldsWhatOneConnectionPlaces) {
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 8; ++i) {
        names.push_back("g" + std::to_string(i) + ".bin");
        const std::string path = root + "site/files/updates/" + names.back();
        writeFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), 20000000), 0);
        list += (i ? "," : "") + names.back();
    }
    writeVars(list);
    std::vector<std::string> alone;
    for (const char* connections : {"1", "8", "8", "8"}) {
        SCOPED_TRACE(std::string(connections) + " connections");
        for (const char* f : {"vars_downloaded.xml", "updates.xml"}) std::remove((dd + f).c_str());
        std::remove((root + "transcript.jsonl").c_str());
        const auto r =
            runOnASmallDisk({{"VUTRA_CONNECTIONS", connections}, {"VUTRA_MIN_FREE_SPACE", "30M"}}, "100m");
        if (r.out.empty()) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;
        EXPECT_EQ(placedOnTheSmallDisk(r, names), "11100000") << r.err;
        EXPECT_NE(r.err.find("the data folder's disk would keep less than 30M free (min_free_space)"),
                  std::string::npos)
            << r.err;
        std::vector<std::string> seen = transcriptWithoutProgress();
        seen.push_back(r.err);
        seen.push_back(readFile(dd + "vars_downloaded.xml"));
        if (alone.empty()) {
            alone = seen;
        } else {
            EXPECT_EQ(seen, alone);
        }
    }
}

// With update_keys set: the signed manifest of the site's update folder, and each attack on it.
class HttpSignedJob : public HttpJob, public ::testing::WithParamInterface<vutra::test::SignedCase> {};

TEST_P(HttpSignedJob, KeepsOnlyWhatTheMakerSigned) {
    const auto& c = GetParam();
    vutra::test::SignedScene scene(root + "site/files/updates/", dd + "vutra-manifest-state.xml", "http",
                                   "http:" + site->hostPort() + "/files/updates/");
    c.arrange(scene);
    std::string entries;
    for (const auto& path : c.entries) entries += vutra::test::signedEntry(c, path, "name=\"" + path + "\"");
    writeFile(dd + "vars.xml", "<vars ver=\"2\">" + entries + "</vars>");
    const auto r = runJob({{"VUTRA_UPDATE_KEYS", scene.keys}});
    const auto requests = vutra::test::readLines(root + "site.log");
    vutra::test::checkSignedRun(c, scene, r, dd, [&](const std::string& path) {
        return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const std::string& l) {
            return l.substr(l.find(' ') + 1) == "/files/updates/" + path;
        }));
    });
    if (!c.refusal.empty()) {
        EXPECT_EQ(boxTitles(), (std::vector<std::string>{"No files downloaded."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signed, HttpSignedJob, ::testing::ValuesIn(vutra::test::signedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
