// The FTP update job, run as Velmora runs the program, against real loopback servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "JobFixture.h"
#include "ProftpdServer.h"
#include "SignedCases.h"
#include "platform/xml/Manifest.h"

using vutra::test::readFile;
using vutra::test::writeFile;

namespace {

const std::string kPassphrase = "Qx7!mP2#vL9z";
const std::string kFtpPassword = "s3cret-pw";

// An FTP server and a web site that serves the sealed credentials for it, for runs of the job.
// Each test starts both (two Python processes) and runs the program: about a second when the
// machine is idle, over 3 s when it is busy; a test that needs more says why.
class FtpJob : public vutra::test::JobFixture {
  protected:
    FtpJob() : JobFixture({{"VUTRA_CREDENTIALS_PASSPHRASE", kPassphrase}, {"VUTRA_FTP_TLS", "off"}}) {}

    void SetUp() override {
        JobFixture::SetUp();
        makeFolders({"data/ann/err", "ftp", "ftp/files", "ftp/files/core", "ftp/pub", "site", "site/oth",
                     "site/oth/sec"});
        writeFile(root + "ftp/files/core/libcore.so", std::string(200000, 'c'));
        writeFile(root + "ftp/files/help.zip", "help files");
        writeFile(root + "ftp/files/readme.txt", "notes");
        writeFile(root + "ftp/files/slow.bin", std::string(4 << 20, 's'));
    }

    void startFtp(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{
            "--user",     ftpUser, "--password",     kFtpPassword, "--root",
            root + "ftp", "--log", root + "ftp.log", "--commands", root + "ftp.commands"};
        args.insert(args.end(), extra.begin(), extra.end());
        ftp.emplace("ftp_server.py", args);
        ASSERT_NE(ftp->port(), 0);
    }

    // Seals credentials for the FTP server (or the given password) and serves them.
    void startSite(const std::string& password = kFtpPassword, int failFirst = 0,
                   const std::vector<std::string>& extra = {}) {
        const auto sealed = vutra::test::run(
            {"/bin/sh", "-c", "printf '%s\\n' \"$PW\" | " VUTRA_SEAL_BIN " \"$HOST\" \"$FTPUSER\""},
            {{"PW", password},
             {"HOST", !ftpHost.empty() ? ftpHost
                      : ftp            ? ftp->hostPort()
                                       : "127.0.0.1:1"},
             {"FTPUSER", ftpUser},
             {"VUTRA_CREDENTIALS_PASSPHRASE", kPassphrase}});
        ASSERT_EQ(sealed.status, 0) << sealed.err;
        writeFile(root + "site/oth/sec/ftp.xml", sealed.out);
        std::vector<std::string> args{"--root",          root + "site",  "--log",
                                      root + "site.log", "--fail-first", std::to_string(failFirst)};
        args.insert(args.end(), extra.begin(), extra.end());
        site.emplace("site_server.py", args);
        ASSERT_NE(site->port(), 0);
    }

    void writeVars(const std::string& entries, const std::string& rootValues = R"(ver="2" ftp_src="pub")") {
        writeFile(dd + "vars.xml", "<vars " + rootValues + ">" + entries + "</vars>");
    }

    // The lines of a run's standard error, each cut where the client's error text begins, so that
    // the library's wording does not matter here.
    static std::vector<std::string> logLines(const std::string& err) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = err.substr(start, end - start);
            for (const char* head : {"): ", "nothing downloaded: Connect failed"}) {
                const auto at = line.find(head);
                if (at != std::string::npos) line.resize(at + std::string(head).size());
            }
            lines.push_back(line);
        }
        EXPECT_EQ(start, err.size()) << "an unfinished last line in " << err;
        return lines;
    }

    std::string ftpUser = "velmora";
    std::string ftpHost;  // sealed in place of the FTP server's own host:port when set
    std::optional<vutra::test::ServerProcess> ftp;
};

const std::string kThree = R"(<file title="Core library" pname="core/libcore.so" name="libcore.so"/>)"
                           R"(<file title="Missing" pname="missing.bin" name="missing.bin"/>)"
                           R"(<file title="Release notes" pname="readme.txt" name="readme.txt"/>)";

TEST_F(FtpJob, ThreeEntriesOfWhichTheSecondFails) {
    startFtp();
    startSite();
    writeVars(kThree);
    writeFile(dd + "vars_downloaded.xml", "old results");
    const auto r = runJob();
    // The box says "Complete", with how many arrived; the status and the last line say that one
    // entry is missing.
    EXPECT_EQ(r.status, 5) << r.err;

    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="libcore.so" downloaded="1")"), std::string::npos) << results;
    EXPECT_NE(results.find(R"(name="missing.bin" downloaded="0")"), std::string::npos);
    EXPECT_NE(results.find(R"(name="readme.txt" downloaded="1")"), std::string::npos);
    EXPECT_NE(results.find(R"(ftp_src="pub")"), std::string::npos);
    EXPECT_EQ(readFile(dd + "updates/libcore.so"), std::string(200000, 'c'));
    EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"),
              (std::vector<std::string>{"libcore.so", "readme.txt"}));
    EXPECT_TRUE(vutra::test::exists(dd + "err_ftp_getfile.xml"));
    EXPECT_FALSE(vutra::test::exists(dd + "err/err_ftp2.xml"));

    EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":0,"done":true})"));
    EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":1,"done":false})"));
    EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":2,"done":true})"));
    EXPECT_TRUE(transcriptHas(R"({"op":"MsgBox","title":"Complete","text":"2 of 3 files were downloaded.  )"
                              R"(Velmora will be upgraded upon exiting.","style":64})"));
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
    // The highlight ends on the last row; one login served every transfer.
    auto lines = transcript();
    std::string lastSelect;
    for (const auto& l : lines) {
        if (l.find("SelectCompletedEntry") != std::string::npos) lastSelect = l;
    }
    EXPECT_EQ(lastSelect, R"({"op":"SelectCompletedEntry","index":2})");
    EXPECT_EQ(countLines(root + "ftp.log", "LOGIN velmora"), 1);
    EXPECT_EQ(lines.back(), R"({"op":"CloseWindow"})");
    // The credentials never reach the transcript or the error files.
    for (const std::string& f : {root + "transcript.jsonl", dd + "err_ftp_getfile.xml"}) {
        EXPECT_EQ(readFile(f).find(kFtpPassword), std::string::npos) << f;
    }
    // Standard error tells the outcome, the failed entry and where to read more.
    EXPECT_EQ(logLines(r.err),
              (std::vector<std::string>{
                  "vutra: downloaded 2 of 3 entries into " + dd + "updates/",
                  "vutra: not downloaded: \"Missing\" (missing.bin): ",
                  "vutra: the last failed download is described in " + dd + "err_ftp_getfile.xml",
                  "vutra: exit status 5: 2 of 3 entries downloaded",
              }));
    EXPECT_NE(r.err.find("(missing.bin): GetFile failed"), std::string::npos) << r.err;
}

TEST_F(FtpJob, AllEntriesFailing) {
    startFtp();
    startSite();
    writeVars(R"(<file title="A" pname="nope1" name="a"/><file title="B" pname="nope2" name="b"/>)");
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(lastLine(r.err), "vutra: exit status 5: 0 of 2 entries downloaded");
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="a" downloaded="0")"), std::string::npos);
    EXPECT_NE(results.find(R"(name="b" downloaded="0")"), std::string::npos);
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"No files downloaded."}));
    EXPECT_TRUE(vutra::test::listFolder(dd + "updates").empty());
}

// Instructions that cannot be read and instructions that list nothing take the same path and show
// the same box; only the first is a failure.
TEST_F(FtpJob, NoFileEntries) {
    const std::string vars = dd + "vars.xml";
    const struct {
        const char* what;
        const char* content;  // null: no vars.xml at all
        int status;
        std::string err;
    } cases[] = {
        {"missing", nullptr, 5,
         "vutra: exit status 5: nothing downloaded: the download instructions \"" + vars +
             "\" could not be read: No such file or directory\n"},
        {"not XML", "<vars>\n<file title=\"A\" pname=\"a\" name=\"a\">\n</vars>\n", 5,
         "vutra: exit status 5: nothing downloaded: the download instructions \"" + vars +
             "\" could not be read: not XML at line 3\n"},
        {"no entry", "<vars ver=\"2\"><note/></vars>", 0,
         "vutra: no entries downloaded: no file entries in " + vars + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(vars.c_str());
        if (c.content) writeFile(vars, c.content);
        writeFile(dd + "vars_downloaded.xml", "old results");
        ::unlink((root + "transcript.jsonl").c_str());
        const auto r = runJob();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(boxTitles(), (std::vector<std::string>{"No files found"}));
        EXPECT_FALSE(vutra::test::exists(dd + "vars_downloaded.xml"));
    }
}

// Job files that cannot be saved (a folder holds each name, which stops the superuser too): each is
// named once with the reason, an error file is offered to read only when it was written, and the
// run ends with 5.
// Two runs of the program, the second against a site server started anew.
TEST_F(FtpJob, JobFilesThatCannotBeSavedAreNamedOnceAndEndWithStatus5) {
    startFtp();
    startSite();
    writeVars(
        R"(<file title="A" pname="nope1" name="a"/><file title="Notes" pname="readme.txt" name="readme.txt"/>)"
        R"(<file title="B" pname="nope2" name="b"/>)");
    for (const char* name : {"err_ftp_getfile.xml", "vars_downloaded.xml", "err/err_ftp2.xml"})
        ASSERT_EQ(::mkdir((dd + name).c_str(), 0700), 0) << name;
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(logLines(r.err),
              (std::vector<std::string>{
                  "vutra: the FTP last-failure file \"" + dd +
                      "err_ftp_getfile.xml\" was not saved: Is a directory",
                  "vutra: the results file \"" + dd + "vars_downloaded.xml\" was not saved: Is a directory",
                  "vutra: downloaded 1 of 3 entries into " + dd + "updates/",
                  "vutra: not downloaded: \"A\" (a): ",
                  "vutra: not downloaded: \"B\" (b): ",
                  "vutra: exit status 5: 1 of 3 entries downloaded",
              }));
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));

    // A failed login whose errors file cannot be saved.
    startSite("wrong password");
    ::unlink((root + "transcript.jsonl").c_str());
    const auto login = runJob();
    EXPECT_EQ(login.status, 5);
    EXPECT_EQ(logLines(login.err),
              (std::vector<std::string>{
                  "vutra: the FTP errors file \"" + dd + "err/err_ftp2.xml\" was not saved: Is a directory",
                  "vutra: exit status 5: nothing downloaded: Connect failed",
              }));
    for (const auto& folder : {dd, dd + "err/"}) {
        for (const auto& left : vutra::test::listFolder(folder))
            EXPECT_NE(left.rfind(".vutra-", 0), 0u) << left;
    }
}

// The program's ten fetches of the credentials are 200 ms apart: about 2 s of waiting.
TEST_F(FtpJob, CredentialsThatNeverComeGiveUpAfterTenFetches) {
    startSite();
    ::unlink((root + "site/oth/sec/ftp.xml").c_str());
    writeVars(kThree);
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(
        r.err,
        "vutra: exit status 5: nothing downloaded: the credentials document could not be fetched from " +
            std::string("http://") + site->hostPort() + "/oth/sec/ftp.xml: the server answered HTTP 404\n");
    EXPECT_EQ(countLines(root + "site.log", "/oth/sec/ftp.xml"), 10);
    EXPECT_TRUE(transcriptHas(
        R"({"op":"MsgBox","title":"Cannot Access Internet","text":"Velmora downloader is trying to connect to the )"
        R"(internet but cannot.  Please \r\nmake sure you are connected to the internet and that you have granted )"
        R"(the \r\nVelmora downloader, 'vutra.exe', permission to access the internet.  Thank you. \r\n","style":0})"));
    EXPECT_FALSE(vutra::test::exists(dd + "vars_downloaded.xml"));
    EXPECT_FALSE(vutra::test::exists(dd + "err/err_ftp2.xml"));
}

// A setting the job needs and lacks stops the program before the job, the window or the network:
// the job could only fail and blame the user's connection. Exit status 4, as for an invalid one.
// Three runs of the program.
TEST_F(FtpJob, MissingSiteHostOrPassPhraseStopTheProgramBeforeTheJob) {
    startFtp();
    startSite();
    writeVars(kThree);
    const std::string conf = std::getenv("VUTRA_CONFIG");
    const std::string noSite = "vutra: site_host is not set (set it in " + conf + " or VUTRA_SITE_HOST)\n";
    const std::string noPhrase = "vutra: credentials_passphrase is not set (set it in " + conf +
                                 " or VUTRA_CREDENTIALS_PASSPHRASE, or name a file holding it in "
                                 "credentials_passphrase_file or VUTRA_CREDENTIALS_PASSPHRASE_FILE)\n";
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"VUTRA_SITE_HOST", ""}, {"VUTRA_CREDENTIALS_PASSPHRASE", ""}}, noSite + noPhrase},
        {{{"VUTRA_CREDENTIALS_PASSPHRASE", ""}}, noPhrase},
        // The HTTP job needs no pass phrase, but the site.
        {{{"VUTRA_SITE_HOST", ""}, {"VUTRA_CREDENTIALS_PASSPHRASE", ""}, {"VUTRA_HTTP_JOB", "1"}}, noSite},
        // A pass phrase file that holds an empty first line gives no pass phrase.
        {{{"VUTRA_CREDENTIALS_PASSPHRASE", ""}, {"VUTRA_CREDENTIALS_PASSPHRASE_FILE", root + "phrase"}},
         noPhrase},
    };
    writeFile(root + "phrase", "\n" + kPassphrase + "\n");
    for (const auto& [env, err] : cases) {
        SCOPED_TRACE(err);
        const auto r = runJob(env);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(vutra::test::exists(root + "transcript.jsonl"));
        EXPECT_EQ(vutra::test::listFolder(dd), (std::vector<std::string>{"err", "updates", "vars.xml"}));
        EXPECT_EQ(countLines(root + "site.log", "/oth/sec/ftp.xml"), 0);
    }
    // With an environment file missing too, the settings are named (4), not the file (3).
    const auto r = vutra::test::run({VUTRA_BIN, root + "missing.xml"},
                                    jobEnv({{"VUTRA_SITE_HOST", ""}, {"VUTRA_HTTP_JOB", "1"}}));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, noSite);
    // The first line of a pass phrase file is the pass phrase the job deciphers with.
    writeFile(root + "right", kPassphrase + "\r\nanything\n");
    const auto ok =
        runJob({{"VUTRA_CREDENTIALS_PASSPHRASE", ""}, {"VUTRA_CREDENTIALS_PASSPHRASE_FILE", root + "right"}});
    EXPECT_TRUE(vutra::test::exists(dd + "updates/readme.txt")) << ok.err;
}

TEST_F(FtpJob, CredentialsArrivingAtALaterFetchAreUsed) {
    startFtp();
    startSite(kFtpPassword, 3);
    writeVars(kThree);
    EXPECT_EQ(runJob().status, 5);  // missing.bin
    EXPECT_EQ(countLines(root + "site.log", "/oth/sec/ftp.xml"), 4);
    EXPECT_TRUE(vutra::test::exists(dd + "updates/readme.txt"));
}

TEST_F(FtpJob, AFailedLoginIsRecordedAndNothingElseWritten) {
    startFtp();
    startSite("wrong password");
    writeVars(kThree);
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(logLines(r.err), (std::vector<std::string>{
                                   "vutra: the job's errors are recorded in " + dd + "err/err_ftp2.xml",
                                   "vutra: exit status 5: nothing downloaded: Connect failed",
                               }));
    // The update server is named only as such: no password, user or port of it.
    for (const std::string& secret :
         {std::string("wrong password"), std::string("velmora"), ":" + std::to_string(ftp->port())}) {
        EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
    }
    const std::string errs = readFile(dd + "err/err_ftp2.xml");
    EXPECT_EQ(std::count(errs.begin(), errs.end(), '\n'), 4)
        << errs;  // declaration, <errs>, one error, </errs>
    EXPECT_NE(errs.find("<errs>\n  <error>"), std::string::npos) << errs;
    EXPECT_EQ(errs.find("wrong password"), std::string::npos);
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Connection Error"}));
    EXPECT_TRUE(transcriptHas(R"(\r\n\r\nThis has just been reported to the Velmora development team.  )"
                              R"(Please try again later.","style":16})"));
    EXPECT_FALSE(vutra::test::exists(dd + "vars_downloaded.xml"));
}

// A busy server at the login is asked again after 1 s and 2 s (each within a quarter) and then
// serves: about 3 s of waiting a row, and the run shows what a run without waiting shows.
TEST_F(FtpJob, ABusyServerIsAskedAgainAtLogin) {
    const std::string notes = R"(<file title="Release notes" pname="readme.txt" name="readme.txt"/>)";
    startFtp();
    startSite();
    writeVars(notes);
    ASSERT_EQ(runJob().status, 0);
    const auto direct = transcript();
    const struct {
        const char* what;
        std::vector<std::string> server;
    } cases[] = {
        {"421 at the greeting", {"--busy-greetings", "2"}},
        {"530 too many at PASS", {"--busy-logins", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((root + "ftp.log").c_str());
        ::unlink((root + "transcript.jsonl").c_str());
        ::unlink((dd + "updates/readme.txt").c_str());
        startFtp(c.server);
        startSite();
        const auto r = runJob({{"VUTRA_RETRIES", "0"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
        EXPECT_EQ(countLines(root + "ftp.log", "BUSY"), 2);
        EXPECT_EQ(countLines(root + "ftp.log", "LOGIN velmora"), 1);
        // The waits are no window operations.
        EXPECT_EQ(transcript(), direct);
    }
}

// After a 530 that says nothing of a full server the login is wrong: one try, whatever the
// budget, and the box quotes the server.
TEST_F(FtpJob, AWrongPasswordIsTriedOnce) {
    startFtp();
    startSite("wrong password");
    writeVars(kThree);
    const auto r = runJob({{"VUTRA_RETRIES", "5"}});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(countLines(root + "ftp.log", "LOGIN-FAILED"), 1);
    EXPECT_EQ(lastLine(r.err),
              "vutra: exit status 5: nothing downloaded: Connect failed for the update server: the server "
              "replied 530 Authentication failed.");
}

// A server that is always busy: the budget bounds the waits (none at 0; about 3 s at 3), then
// the server's own reply is what the box, the errors file and the last line say. Over 3 s.
TEST_F(FtpJob, AServerAlwaysBusyEndsWithItsReplyWhenTheBudgetIsSpent) {
    startFtp({"--busy-greetings", "-1"});
    startSite();
    writeVars(kThree);
    const std::string text =
        "Connect failed for the update server: the server replied 421 There are too "
        "many connected users, please try later.";
    const struct {
        const char* busySeconds;
        int leastGreetings, mostGreetings;
        double leastSeconds;
    } cases[] = {{"0", 1, 1, 0}, {"3", 3, 5, 2.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busySeconds);
        ::unlink((root + "ftp.log").c_str());
        ::unlink((root + "transcript.jsonl").c_str());
        ::unlink((dd + "err/err_ftp2.xml").c_str());
        const auto start = std::chrono::steady_clock::now();
        const auto r = runJob({{"VUTRA_BUSY_SECONDS", c.busySeconds}});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(lastLine(r.err), "vutra: exit status 5: nothing downloaded: " + text);
        EXPECT_TRUE(transcriptHas(R"("title":"Connection Error","text":")" + text))
            << readFile(root + "transcript.jsonl");
        EXPECT_NE(readFile(dd + "err/err_ftp2.xml").find(text), std::string::npos);
        const int greetings = countLines(root + "ftp.log", "BUSY GREETING");
        EXPECT_GE(greetings, c.leastGreetings);
        EXPECT_LE(greetings, c.mostGreetings);
        // Bounded generously above: a loaded machine starts the program and servers slowly.
        EXPECT_GE(seconds, c.leastSeconds);
        EXPECT_LT(seconds, c.leastSeconds + 20);
    }
}

// Cancel while the job waits for a busy server ends the run at once: the budget of ten minutes
// is never waited out (the run's own bound is two).
TEST_F(FtpJob, CancelEndsTheWaitForABusyServer) {
    startFtp({"--busy-greetings", "-1"});
    startSite();
    writeVars(kThree);
    const auto start = std::chrono::steady_clock::now();
    // About 2 s of abort checks, 20 ms apart, into the waits.
    const auto r = runJob({{"VUTRA_HEADLESS_CANCEL_AT", "100"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_LT(seconds, 30);
    EXPECT_GE(countLines(root + "ftp.log", "BUSY GREETING"), 1);
    EXPECT_FALSE(vutra::test::exists(dd + "vars_downloaded.xml"));
    EXPECT_EQ(transcript().back(), R"({"op":"CloseWindow"})");
}

// On a terminal the status line says why and how long the job waits: a busy server, then (in a
// second run) a server that is not there. About 3 s, then 1 s, of waiting.
TEST_F(FtpJob, TheWaitShowsOnTheTerminalsStatusLine) {
    startFtp({"--busy-greetings", "2"});
    startSite();
    writeVars(R"(<file title="Release notes" pname="readme.txt" name="readme.txt"/>)");
    // script(1) gives the program a pseudo-terminal and copies what it draws to standard output.
    const std::string onAPty = "P=\"$0\" E=\"$1\" script -qefc '\"$P\" \"$E\"' /dev/null";
    const auto busy = runScript(onAPty, {{"VUTRA_UI", "terminal"}});
    EXPECT_EQ(busy.status, 0) << busy.out << busy.err;
    for (const char* shown : {"server busy, asking again in 2 s", "server busy, asking again in 1 s"})
        EXPECT_NE(busy.out.find(shown), std::string::npos) << shown << " in " << busy.out;
    EXPECT_EQ(readFile(root + "transcript.jsonl").find("busy"), std::string::npos);

    ftpHost = "127.0.0.1:" + std::to_string(vutra::test::deadPort());
    startSite();
    const auto away = runScript(onAPty, {{"VUTRA_UI", "terminal"}, {"VUTRA_RETRIES", "1"}});
    EXPECT_EQ(away.status, 5);
    EXPECT_NE(away.out.find("update server not reachable, trying again in 1 s"), std::string::npos)
        << away.out;
    EXPECT_NE(away.out.find("Connect failed for the update server: Couldn't connect to server"),
              std::string::npos)
        << away.out;
}

// The rate shown after a wait counts the bytes since it ended over the time since, not the wait:
// two refusals (about 1 s and 2 s of waiting), then 400 KiB sent at 200 KiB/s (about 2 s). Counting
// the waits would show at most about 94 KiB/s; the bound leaves room for a busy machine.
TEST_F(FtpJob, TheRateAfterAWaitLeavesTheWaitOut) {
    writeFile(root + "ftp/files/paced.bin", std::string(400 << 10, 'p'));
    startFtp({"--fail-first", "2", "--fail-code", "450", "--rate", std::to_string(200 << 10)});
    startSite();
    writeVars(R"(<file title="Paced" pname="paced.bin" name="paced.bin"/>)");
    const std::string onAPty = "P=\"$0\" E=\"$1\" script -qefc '\"$P\" \"$E\"' /dev/null";
    const auto r = runScript(onAPty, {{"VUTRA_UI", "terminal"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("retrying in "), std::string::npos) << r.out;
    std::vector<long> rates;
    for (size_t at = 0; (at = r.out.find(" KiB/s", at)) != std::string::npos; ++at) {
        const size_t from = r.out.find_last_not_of("0123456789", at - 1) + 1;
        rates.push_back(std::stol(r.out.substr(from, at - from)));
    }
    ASSERT_FALSE(rates.empty()) << r.out;
    for (const long rate : rates) EXPECT_GE(rate, 120) << r.out;
}

TEST_F(FtpJob, BothFoldersRefusedIsRecordedAndTheDownloadsStillTried) {
    startFtp();
    startSite();
    ASSERT_EQ(std::rename((root + "ftp/files").c_str(), (root + "ftp/other").c_str()), 0);
    writeVars(R"(<file title="Notes" pname="other/readme.txt" name="readme.txt"/>)",
              R"(ftp_src="no/such/folder")");
    EXPECT_EQ(runJob().status, 0);
    // Neither folder can be entered: the login folder stays current and the download still works.
    EXPECT_TRUE(vutra::test::exists(dd + "updates/readme.txt"));
    const std::string errs = readFile(dd + "err/err_ftp2.xml");
    EXPECT_NE(errs.find("<error>"), std::string::npos);
    EXPECT_TRUE(vutra::test::exists(dd + "vars_downloaded.xml"));
}

TEST_F(FtpJob, CancelDuringATransferLeavesNoFileButAResumablePart) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Big" pname="slow.bin" name="slow.bin"/>)");
    const auto r = runJob({{"VUTRA_HEADLESS_CANCEL_AT_PERCENT", "5"}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "vutra: cancelled: 0 entries downloaded\n");
    // Early in the transfer: a part is kept only once its record has been saved.
    EXPECT_EQ(notNothingOrAResumablePart(dd + "updates", "slow.bin"), "");
    EXPECT_FALSE(vutra::test::exists(dd + "vars_downloaded.xml"));
    EXPECT_EQ(transcript().back(), R"({"op":"CloseWindow"})");
}

TEST_F(FtpJob, SilentRunShowsNoBoxAndWritesTheSameFiles) {
    startFtp();
    startSite();
    writeVars(kThree);
    writeEnv("<silent>true</silent>");
    EXPECT_EQ(runJob().status, 5);  // missing.bin
    EXPECT_TRUE(boxTitles().empty());
    EXPECT_TRUE(transcriptHas(R"({"op":"MinimizeWindow"})"));
    EXPECT_FALSE(transcriptHas("SetTopMost"));
    EXPECT_FALSE(transcriptHas("Initializing..."));
    EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(name="missing.bin" downloaded="0")"),
              std::string::npos);
    EXPECT_TRUE(vutra::test::exists(dd + "updates/readme.txt"));
}

TEST_F(FtpJob, IntegrityAndNamesThatLeaveTheUpdatesFolder) {
    startFtp();
    startSite();
    const std::string wrongSha = "4b1a5ed1b20b2ebd53a8e1f1ff9a3c1e1f2d2df1f8b7a4b0e8b3a1b2c3d4e5f6";
    writeVars(R"(<file title="Bad hash" pname="help.zip" name="help.zip" sha256=")" + wrongSha +
              R"("/>)"
              R"(<file title="Escape" pname="readme.txt" name="../escape.txt"/>)"
              R"(<file title="Absolute" pname="readme.txt" name="/tmp/vutra-absolute.txt"/>)"
              R"(<file title="Empty" pname="readme.txt" name=""/>)"
              R"(<file title="Fine" pname="readme.txt" name="readme.txt" sha256=")"
              "ab5aa97074c454a0632057e704220d9a6678fbf773a0a5806fc09b8173b07309"
              R"("/>)");
    EXPECT_EQ(runJob().status, 5);
    const std::string results = readFile(dd + "vars_downloaded.xml");
    for (const char* name : {"help.zip", "../escape.txt", "/tmp/vutra-absolute.txt", ""}) {
        EXPECT_NE(results.find("name=\"" + std::string(name) + "\"" +
                               (*name == 'h' ? " sha256=\"" + wrongSha + "\"" : "") + " downloaded=\"0\""),
                  std::string::npos)
            << name << results;
    }
    EXPECT_NE(results.find("downloaded=\"1\""), std::string::npos);
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"), (std::vector<std::string>{"readme.txt"}));
    EXPECT_FALSE(vutra::test::exists(dd + "escape.txt"));
    EXPECT_FALSE(vutra::test::exists("/tmp/vutra-absolute.txt"));
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
}

// Names of the downloader's own files beside a destination are refused like "..": a download of
// ".readme.txt.part" became readme.txt's part (both marked "1", one file left), one of
// ".help.zip.part.json" was removed when help.zip's part opened, and one of ".vutra-AbC123" was
// swept by the next run. Files of those forms that the program did not make are never swept.
// Two runs of the program: the second one's sweep meets what the first left.
TEST_F(FtpJob, NamesOfTheDownloadersOwnFilesAreRefused) {
    startFtp();
    startSite();
    const std::vector<std::string> refused = {".readme.txt.part", ".help.zip.part.json", ".vutra-AbC123",
                                              "sub/.vutra-x.bin", ".part"};
    // Look-alikes that are ordinary names.
    const std::vector<std::string> fine = {"readme.txt", "help.zip", "a.part", ".notes.part.txt",
                                           "vutra-AbC123"};
    std::string vars;
    for (const auto& name : refused) {
        writeFile(root + "ftp/files/" + name.substr(name.rfind('/') + 1), "the server's " + name);
        vars += "<file title=\"" + name + "\" pname=\"" + name.substr(name.rfind('/') + 1) + "\" name=\"" +
                name + "\"/>";
        if (name == ".readme.txt.part")
            vars += R"(<file title="Notes" pname="readme.txt" name="readme.txt"/>)";
        if (name == ".help.zip.part.json") vars += R"(<file title="Help" pname="help.zip" name="help.zip"/>)";
    }
    for (const char* name : {"a.part", ".notes.part.txt", "vutra-AbC123"})
        vars += "<file title=\"" + std::string(name) + "\" pname=\"readme.txt\" name=\"" + name + "\"/>";
    writeVars(vars);
    // Of the temporary files' form, but put there by hand (0644), not made by this program.
    writeFile(dd + ".vutra-Plant1", "mine");
    writeFile(dd + "updates/.vutra-Plant2", "mine");
    ::chmod((dd + ".vutra-Plant1").c_str(), 0644);
    ::chmod((dd + "updates/.vutra-Plant2").c_str(), 0644);
    for (int run = 0; run < 2; ++run) {  // the second run's sweep meets what the first left
        SCOPED_TRACE(run);
        EXPECT_EQ(runJob().status, 5);
    }
    const std::string results = readFile(dd + "vars_downloaded.xml");
    for (const auto& name : refused)
        EXPECT_NE(results.find("name=\"" + name + "\" downloaded=\"0\""), std::string::npos)
            << name << results;
    for (const auto& name : fine)
        EXPECT_NE(results.find("name=\"" + name + "\" downloaded=\"1\""), std::string::npos)
            << name << results;
    EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
    EXPECT_EQ(readFile(dd + "updates/help.zip"), "help files");
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"),
              (std::vector<std::string>{".notes.part.txt", ".vutra-Plant2", "a.part", "help.zip",
                                        "readme.txt", "vutra-AbC123"}));
    EXPECT_EQ(readFile(dd + ".vutra-Plant1"), "mine");
    EXPECT_NE(readFile(dd + "err_ftp_getfile.xml")
                  .find("Refused to download: the file name &quot;.part&quot; has "
                        "the form of the downloader's own temporary files"),
              std::string::npos)
        << readFile(dd + "err_ftp_getfile.xml");
}

// In a folder others may write (a sticky updates/ of mode 1777 above all), another user's part or
// record is never used: its owner could change the file after the digest check, or would own the
// placed file. The download goes to a private file instead. Only root can plant such a file here.
// A run of the program for each case.
TEST_F(FtpJob, AnotherUsersPartOrRecordIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
    startFtp();
    startSite();
    writeVars(R"(<file title="Notes" pname="readme.txt" name="readme.txt"/>)");
    const std::string part = dd + "updates/.readme.txt.part", record = part + ".json";
    struct Case {
        const char* what;
        mode_t folderMode;
        bool theirPart, theirRecord;
    } const cases[] = {
        {"their part, sticky folder", 01777, true, false},
        {"their part", 0755, true, false},
        {"their record beside our part", 0755, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : vutra::test::listFolder(dd + "updates"))
            ::unlink((dd + "updates/" + name).c_str());
        ASSERT_EQ(::chmod((dd + "updates").c_str(), c.folderMode), 0);
        writeFile(part, "no");  // what a resume would keep: the start of "notes"
        writeFile(record, "{}");
        ::chmod(part.c_str(), 0666);
        for (const auto& [theirs, path] : {std::pair{c.theirPart, part}, std::pair{c.theirRecord, record}}) {
            if (theirs) {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
            }
        }
        const auto r = runJob();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
        struct stat placed {
        }, planted{};
        ASSERT_EQ(::stat((dd + "updates/readme.txt").c_str(), &placed), 0);
        EXPECT_EQ(placed.st_uid, ::geteuid());
        // What was theirs is as they left it.
        const std::string theirs = c.theirPart ? part : record;
        ASSERT_EQ(::stat(theirs.c_str(), &planted), 0);
        EXPECT_EQ(planted.st_uid, 65534u);
        EXPECT_EQ(readFile(theirs), c.theirPart ? "no" : "{}");
    }
}

TEST_F(FtpJob, OtherElementsAndUntitledEntriesNeverTouchAMissingRow) {
    startFtp();
    startSite();
    writeVars(R"(<note/><file pname="readme.txt" name="untitled.txt"/>)"
              R"(<file title="Notes" pname="readme.txt" name="readme.txt"/>)");
    EXPECT_EQ(runJob().status, 0);
    EXPECT_TRUE(transcriptHas(R"({"op":"MarkCompletedEntry","index":0,"done":true})"));
    for (const auto& l : transcript()) {
        EXPECT_EQ(l.find(R"("index":1)"), std::string::npos) << l;
    }
    EXPECT_TRUE(vutra::test::exists(dd + "updates/untitled.txt"));
    EXPECT_TRUE(vutra::test::exists(dd + "updates/readme.txt"));
}

TEST_F(FtpJob, AVersionThatDoesNotConvertIsReported) {
    writeVars(kThree, R"(ver="two")");
    EXPECT_EQ(runJob().status, 1);
    const auto reports = vutra::test::listFolder(root + "reports");
    ASSERT_EQ(reports.size(), 1u);
    const auto report = nlohmann::json::parse(readFile(root + "reports/" + reports[0]));
    EXPECT_EQ(report["procedure"], "DownloadFTPWithPName");
    EXPECT_EQ(report["module"], "frmDownloader");
    EXPECT_EQ(report["number"], 13);
    EXPECT_EQ(report["line"], 190);
    // The working values in their order, then the window's members.
    const std::string text = report["report"];
    size_t at = 0;
    for (const char* name : {"strTmpDir",        "strPathFile", "kxmlVars",
                             "kxmlNodeVariance", "kxmlNode",    "kXml",
                             "strSrcFTP",        "strSource",   "strDest",
                             "sReceive",         "i",           "lngSuccess",
                             "katNode",          "strFileName", "strVarsDownloadedFile",
                             "lngVarsVersion",   "kxmlFTP",     "kxmlInet",
                             "iRetry",           "sMsg",        "m_katHttp",
                             "m_katFTP",         "m_blnAbort",  "m_kxmlErrors"}) {
        const auto found = text.find("\r\n<" + std::string(name) + ">", at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found + 1;
    }
    EXPECT_NE(text.find("<Parameters>\r\n{None}</Parameters>"), std::string::npos);
}

// Texts that must stay out of every file and box the job leaves: the transcript, both error
// files and standard error.
std::string everythingShown(const std::string& root, const std::string& dd, const vutra::test::RunResult& r) {
    return readFile(root + "transcript.jsonl") + readFile(dd + "err/err_ftp2.xml") +
           readFile(dd + "err_ftp_getfile.xml") + r.err + r.out;
}

const std::string kTryLater =
    R"(\r\n\r\nThis has just been reported to the Velmora development team.  Please try again later.)";

// A run of the program for each case.
TEST_F(FtpJob, ADocumentThatDoesNotDecipherNamesNoSecret) {
    startFtp();
    startSite();
    const std::string doc = readFile(root + "site/oth/sec/ftp.xml");
    // The host's and the password's enciphered values swapped, as anyone could without the key.
    const auto value = [&](const std::string& tag) {
        const auto b = doc.find("<" + tag + ">") + tag.size() + 2;
        return doc.substr(b, doc.find("</" + tag + ">") - b);
    };
    std::string swapped = doc;
    swapped.replace(swapped.find(value("host")), value("host").size(), "HOSTVALUE");
    swapped.replace(swapped.find(value("pw")), value("pw").size(), value("host"));
    swapped.replace(swapped.find("HOSTVALUE"), 9, value("pw"));
    writeVars(kThree);
    const std::tuple<const char*, std::map<std::string, std::string>, std::string> cases[] = {
        {"swapped fields", {}, "host, pw"},
        {"wrong pass phrase", {{"VUTRA_CREDENTIALS_PASSPHRASE", "not the pass phrase"}}, "host, userid, pw"},
    };
    for (const auto& [what, env, undeciphered] : cases) {
        writeFile(root + "site/oth/sec/ftp.xml", std::string(what) == "swapped fields" ? swapped : doc);
        ::unlink((root + "transcript.jsonl").c_str());
        ::unlink((dd + "err/err_ftp2.xml").c_str());
        const auto r = runJob(env);
        EXPECT_EQ(r.status, 5) << what;
        EXPECT_NE(r.err.find("vutra: the credentials document did not decipher (" + undeciphered +
                             "): check the pass phrase\n"),
                  std::string::npos)
            << r.err;
        const std::string text =
            "Connect failed: no update server was given (the credentials document did not "
            "decipher: check the pass phrase)";
        EXPECT_TRUE(transcriptHas(R"({"op":"MsgBox","title":"Connection Error","text":")" + text + kTryLater))
            << what;
        EXPECT_NE(readFile(dd + "err/err_ftp2.xml").find(text), std::string::npos) << what;
        struct stat st {};
        ASSERT_EQ(::stat((dd + "err/err_ftp2.xml").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << what;
        EXPECT_EQ(everythingShown(root, dd, r).find(kFtpPassword), std::string::npos) << what;
        EXPECT_EQ(countLines(root + "ftp.commands", "USER"), 0) << what;
    }
}

// Two runs of the program, each against a site server started anew.
TEST_F(FtpJob, TheUpdateServersHostPortAndUserAreNeverShown) {
    ftpUser = "upd-ann7";
    // A server that echoes the user, host and port when it refuses the login.
    startFtp({"--echo-user"});
    startSite("wrong password");
    writeVars(kThree);
    auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(transcriptHas(
        R"("title":"Connection Error","text":"Connect failed for the update server: the server )"
        R"(replied 530 Login incorrect for the user at the update server:the port.)"));
    EXPECT_EQ(countLines(root + "ftp.log", "LOGIN-FAILED upd-ann7"), 1);
    // Then nothing listening at the host the document names: the library's own text would name it.
    const int dead = vutra::test::deadPort();
    ftpHost = "127.0.0.1:" + std::to_string(dead);
    startSite();
    ::unlink((root + "transcript.jsonl").c_str());
    const auto r2 = runJob({{"VUTRA_RETRIES", "0"}});
    EXPECT_TRUE(transcriptHas(R"("text":"Connect failed for the update server: Couldn't connect to server)"));
    for (const std::string& shown : {everythingShown(root, dd, r), everythingShown(root, dd, r2)}) {
        for (const std::string& secret : {std::string("upd-ann7"), std::string("127.0.0.1"),
                                          std::to_string(ftp->port()), std::to_string(dead), kFtpPassword}) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
        }
    }
}

TEST_F(FtpJob, APasswordTheServerEchoesIsNeverShown) {
    // Every refusal names the password it was sent: the login's 530, and each 550 (CWD, RETR).
    startFtp({"--echo-password"});
    startSite();
    // Neither the given folder nor the usual one can be entered.
    ASSERT_EQ(std::rename((root + "ftp/files").c_str(), (root + "ftp/other").c_str()), 0);
    writeVars(kThree, R"(ver="2" ftp_src="no/such/folder")");
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(readFile(dd + "err/err_ftp2.xml").find("550 the password "), std::string::npos)
        << readFile(dd + "err/err_ftp2.xml");
    EXPECT_NE(readFile(dd + "err_ftp_getfile.xml").find("550 the password "), std::string::npos)
        << readFile(dd + "err_ftp_getfile.xml");
    EXPECT_NE(r.err.find("the server replied 550 the password "), std::string::npos) << r.err;
    EXPECT_EQ(everythingShown(root, dd, r).find(kFtpPassword), std::string::npos)
        << everythingShown(root, dd, r);

    struct Case {
        std::string sent;   // the password of the credentials document, which the server refuses
        std::string shown;  // what the "Connection Error" box says of the server's reply
    } const cases[] = {
        {"wrong-pw-42", "the server replied 530 Login incorrect for the user password the password"},
        // Too short to cut out without mangling the rest: the reply is not shown at all.
        {"pw", "Login denied"},
    };
    for (const auto& c : cases) {
        startSite(c.sent);
        ::unlink((root + "transcript.jsonl").c_str());
        ::unlink((dd + "err/err_ftp2.xml").c_str());
        const auto refused = runJob();
        EXPECT_EQ(refused.status, 5) << c.sent;
        EXPECT_TRUE(transcriptHas(
            R"("title":"Connection Error","text":"Connect failed for the update server: )" + c.shown))
            << c.sent << ": " << readFile(root + "transcript.jsonl");
        const std::string shown = everythingShown(root, dd, refused);
        EXPECT_EQ(shown.find("password " + c.sent), std::string::npos) << shown;
        if (c.sent.size() >= 4) {
            EXPECT_EQ(shown.find(c.sent), std::string::npos) << shown;
        }
        EXPECT_NE(readFile(dd + "err/err_ftp2.xml").find("Connect failed for the update server: " + c.shown),
                  std::string::npos)
            << c.sent;
    }
}

// Two runs of the program, each through a proxy server of its own.
TEST_F(FtpJob, AProxyGetsNothingButTunnelRequests) {
    startFtp();
    startSite();
    writeVars(kThree);
    struct Case {
        const char* variable;
        bool refuse;
    } const cases[] = {{"ftp_proxy", false}, {"all_proxy", true}};
    for (const auto& c : cases) {
        const std::string log = root + c.variable + ".log";
        std::vector<std::string> args{"--log", log};
        if (c.refuse) args.push_back("--refuse");
        vutra::test::ServerProcess proxy("proxy_server.py", args);
        ASSERT_NE(proxy.port(), 0);
        ::unlink((root + "transcript.jsonl").c_str());
        for (const auto& name : vutra::test::listFolder(dd + "updates"))
            ::unlink((dd + "updates/" + name).c_str());
        // The web site is reached directly (by another name, so that no_proxy leaves the FTP
        // server to the proxy).
        const auto r = runJob({{c.variable, "http://" + proxy.hostPort()},
                               {"no_proxy", "localhost"},
                               {"NO_PROXY", ""},
                               {"VUTRA_SITE_HOST", "localhost:" + std::to_string(site->port())}});
        EXPECT_EQ(r.status, 5) << c.variable;  // missing.bin, or the refused tunnel
        const std::string heads = readFile(log);
        ASSERT_FALSE(heads.empty()) << c.variable;
        for (size_t at = 0; at < heads.size();) {
            const size_t end = heads.find("--\n", at);
            const std::string head = heads.substr(at, end - at);
            EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:", 0), 0u) << head;
            at = end == std::string::npos ? heads.size() : end + 3;
        }
        for (const char* never : {"ftp://", "Authorization", "velmora", kFtpPassword.c_str()}) {
            EXPECT_EQ(heads.find(never), std::string::npos) << c.variable << ": " << never;
        }
        if (c.refuse) {
            EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Connection Error"}));
            EXPECT_TRUE(transcriptHas("Connect failed for the update server: the proxy refused the tunnel"));
            EXPECT_TRUE(vutra::test::listFolder(dd + "updates").empty());
        } else {
            EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Complete"}));
            EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
        }
    }
}

// Three runs of the program, each against FTP and site servers started anew.
TEST_F(FtpJob, AFalseSizeFailsTheEntry) {
    writeVars(R"(<file title="Release notes" pname="readme.txt" name="readme.txt"/>)");
    for (const char* size : {"-5", "5x", "9"}) {
        ftp.reset();
        startFtp({"--size-reply", size});
        startSite();
        ::unlink((dd + "vars_downloaded.xml").c_str());
        EXPECT_EQ(runJob().status, 5) << size;
        EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(name="readme.txt" downloaded="0")"),
                  std::string::npos)
            << size;
        EXPECT_TRUE(vutra::test::listFolder(dd + "updates").empty()) << size;
    }
}

// While it holds the pass phrase and the login, the process writes no core file, even when a
// signal that normally dumps one ends it and core files are allowed.
TEST_F(FtpJob, NoCoreFileWhileHoldingSecrets) {
    writeFile(root + "ftp/files/stall.bin", std::string(200000, 's'));
    startFtp();
    startSite();
    writeVars(R"(<file title="Stalls" pname="stall.bin" name="stall.bin"/>)");
    const std::string cwd = root + "cwd";
    ::mkdir(cwd.c_str(), 0700);
    // Core files allowed, started in a folder of its own, where a core file would land.
    vutra::test::Process job(
        {"/bin/sh", "-c", "ulimit -c unlimited; cd \"$0\" || exit 126; exec \"$1\" \"$2\"", cwd, VUTRA_BIN,
         root + "env.xml"},
        jobEnv({{"VUTRA_STALL_SECONDS", "60"}}));
    const pid_t pid = job.pid();
    // Logged in and receiving: the login is in memory.
    for (int i = 0; i < 200 && countLines(root + "ftp.commands", "RETR") == 0; ++i) ::usleep(50000);
    EXPECT_EQ(countLines(root + "ftp.commands", "RETR"), 1);
    std::string coreLimit;
    for (const auto& l : vutra::test::readLines("/proc/" + std::to_string(pid) + "/limits")) {
        if (l.rfind("Max core file size", 0) == 0) coreLimit = l;
    }
    EXPECT_NE(coreLimit.find("Max core file size        0                    0"), std::string::npos)
        << coreLimit;
    // SIGSYS ends a program with a core file unless it handles the signal; vutra does not.
    job.kill(SIGSYS);
    const auto ended = job.wait();
    ASSERT_FALSE(ended.exited());
    EXPECT_EQ(ended.signal, SIGSYS);
    EXPECT_FALSE(ended.coreDumped);
    EXPECT_TRUE(vutra::test::listFolder(cwd).empty());
}

// The document that names the FTP server never comes over plain HTTP once asked for over HTTPS.
// Runs of the program against a TLS site server and a plain one.
TEST_F(FtpJob, TheCredentialsFetchRefusesARedirectFromHttpsToHttp) {
    startFtp();
    const auto& tls = vutra::test::certificate();
    vutra::test::ServerProcess plain("site_server.py",
                                     {"--root", root + "site", "--log", root + "plain.log"});
    ASSERT_NE(plain.port(), 0);
    startSite(kFtpPassword, 0,
              {"--tls", tls.cert, tls.key, "--redirect", "ftp.xml=http://" + plain.hostPort()});
    writeVars(kThree);
    EXPECT_EQ(runJob({{"VUTRA_SITE_SCHEME", "https"}, {"VUTRA_CA_FILE", tls.cert}}).status, 5);
    EXPECT_EQ(countLines(root + "site.log", "302 /oth/sec/ftp.xml"), 10);
    EXPECT_EQ(readFile(root + "plain.log"), "");
    EXPECT_EQ(boxTitles(), (std::vector<std::string>{"Cannot Access Internet"}));
    EXPECT_EQ(countLines(root + "ftp.commands", "USER"), 0);
}

}  // namespace

namespace {

// Waits until the running job has a download's part or temporary file in the updates folder (its
// transfer is under way), or about 20 s.
const std::string kWaitForTemp =
    "n=0; until ls -A \"$UPD\" | grep -q -e '^\\.vutra-' -e '\\.part$' || [ $n -ge 400 ]; do sleep 0.05; "
    "n=$((n+1)); done; ";

// What a download leaves beside its destination while under way: temporary files, and parts with
// their records.
std::vector<std::string> tempFiles(const std::string& folder) {
    std::vector<std::string> temps;
    const auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto& name : vutra::test::listFolder(folder)) {
        const bool part = name.front() == '.' && (endsWith(name, ".part") || endsWith(name, ".part.json"));
        if (name.rfind(".vutra-", 0) == 0 || part) temps.push_back(name);
    }
    return temps;
}

}  // namespace

// Two runs of the program.
TEST_F(FtpJob, ADownloadNeverFollowsASymlinkOutOfTheUpdatesFolder) {
    startFtp();
    startSite();
    ::mkdir((root + "outside").c_str(), 0700);
    ::mkdir((dd + "elsewhere").c_str(), 0700);
    writeFile(root + "outside/important.conf", "keep");
    writeFile(dd + "elsewhere/important.conf", "keep");
    struct Case {
        const char* what;
        std::string link, target;
    } const cases[] = {
        {"a folder of updates/ leading out of the data folder", dd + "updates/sub", root + "outside"},
        {"a folder of updates/ leading elsewhere in the data folder", dd + "updates/sub", dd + "elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(c.link.c_str());
        ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
        writeVars(R"(<file title="Sneaky" pname="readme.txt" name="sub/important.conf"/>)");
        EXPECT_EQ(runJob().status, 5);
        EXPECT_EQ(readFile(c.target + "/important.conf"), "keep");
        EXPECT_TRUE(tempFiles(c.target).empty());
        EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(downloaded="0")"), std::string::npos);
        EXPECT_NE(readFile(dd + "err_ftp_getfile.xml").find("outside the updates folder"), std::string::npos)
            << readFile(dd + "err_ftp_getfile.xml");
    }
    // The updates folder itself leading out of the data folder.
    ::unlink((dd + "updates/sub").c_str());
    ::rmdir((dd + "updates").c_str());
    ASSERT_EQ(::symlink((root + "outside").c_str(), (dd + "updates").c_str()), 0);
    writeVars(R"(<file title="Sneaky" pname="readme.txt" name="important.conf"/>)");
    EXPECT_EQ(runJob().status, 5);
    EXPECT_EQ(readFile(root + "outside/important.conf"), "keep");
    EXPECT_NE(readFile(dd + "err_ftp_getfile.xml").find("outside the data folder"), std::string::npos);
}

TEST_F(FtpJob, ADataFolderThatIsASymlinkIsUsedAndItsErrorFolderMayNotLeadOut) {
    startSite();  // credentials for a server that is not there: the failed login is recorded
    ::mkdir((root + "outside").c_str(), 0700);
    ASSERT_EQ(::rmdir((dd + "err").c_str()), 0);
    ASSERT_EQ(::symlink((root + "outside").c_str(), (dd + "err").c_str()), 0);
    ASSERT_EQ(::symlink(dd.c_str(), (root + "data/link").c_str()), 0);
    dd = root + "data/link/";
    writeEnv("");
    writeVars(kThree);
    const auto r = runJob();
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(vutra::test::listFolder(root + "outside").empty());
    // The refused errors file is named, and not as a file to read.
    EXPECT_NE(r.err.find("vutra: the FTP errors file \"" + dd +
                         "err/err_ftp2.xml\" was not saved: refused to write"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("recorded in"), std::string::npos) << r.err;
    // Through the linked data folder the job still reads its instructions.
    EXPECT_TRUE(transcriptHas(R"("title":"Connection Error")"));
}

// Six runs of the program, each ended by a signal once its download has begun.
TEST_F(FtpJob, SignalsThatEndTheProgramLeaveNoTemporaryFileButAResumablePart) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Big" pname="slow.bin" name="slow.bin"/>)");
    for (const char* sig : {"TERM", "QUIT", "USR1", "USR2", "ALRM", "XCPU"}) {
        SCOPED_TRACE(sig);
        const auto r = runScript("\"$0\" \"$1\" & pid=$!; " + kWaitForTemp + "kill -" + sig +
                                 " $pid; wait $pid; echo $?");
        EXPECT_EQ(r.out, "2\n") << r.err;
        // Whether the part's first record was saved yet depends on the moment.
        EXPECT_EQ(
            r.err.rfind("vutra: closed by the system (SIG" + std::string(sig) + "): 0 entries downloaded", 0),
            0u)
            << r.err;
        EXPECT_EQ(notNothingOrAResumablePart(dd + "updates", "slow.bin"), "");
    }
}

// Four runs of the program, on a terminal and through a pipe, each ended by SIGTERM: while the
// credentials are being fetched (a site that fails its first nine answers), and once the second
// entry's part is saved with some bytes (a file that trickles out for seconds).
TEST_F(FtpJob, ACloseByTheSystemEndsTheStatusLineAndCountsWhatItLeaves) {
    startFtp();
    startSite(kFtpPassword, 9);
    writeVars(R"(<file title="Notes" pname="readme.txt" name="readme.txt"/>)"
              R"(<file title="Big" pname="slow.bin" name="slow.bin"/>)");
    const auto recordCounts = [this] {
        const std::string record = readFile(dd + "updates/.slow.bin.part.json");
        const size_t at = record.find("\"received\":");
        return at != std::string::npos && record[at + 11] >= '1' && record[at + 11] <= '9';
    };
    const auto fetching = [this] { return countLines(root + "site.log", "/oth/sec/ftp.xml") > 0; };
    struct Case {
        std::function<bool()> when;
        std::string line;
    } const cases[] = {
        {fetching, "vutra: closed by the system (SIGTERM): 0 entries downloaded"},
        {recordCounts,
         "vutra: closed by the system (SIGTERM): 1 entry downloaded; 1 partly downloaded, "
         "kept for the next run"},
    };
    for (const Case& c : cases) {
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(c.line + (terminal ? " on a terminal" : " through a pipe"));
            ::unlink((root + "site.log").c_str());
            vutra::test::Process p(
                {VUTRA_BIN, root + "env.xml"}, jobEnv({{"VUTRA_UI", terminal ? "terminal" : "headless"}}),
                terminal ? vutra::test::Process::Stdio::Terminal : vutra::test::Process::Stdio::Pipes);
            // By the clock: on a terminal output comes all the time, and each read returns at once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!c.when() && std::chrono::steady_clock::now() < deadline)
                p.read(std::chrono::milliseconds(20));
            p.kill(SIGTERM);
            const auto r = p.wait();
            EXPECT_EQ(r.status, 2);
            if (terminal) {
                // The status line drawn last is ended, then the line follows on its own.
                const std::string out = r.out;
                const size_t lastDraw = out.rfind("\033[K");
                ASSERT_NE(lastDraw, std::string::npos) << out;
                const std::string tail = out.substr(lastDraw + 3);
                const size_t end = tail.find("\r\n");
                ASSERT_NE(end, std::string::npos) << out;
                EXPECT_NE(tail.find('%'), std::string::npos) << tail;  // the status line, ended
                EXPECT_EQ(tail.substr(end), "\r\n" + c.line + "\r\n") << out;
            } else {
                EXPECT_EQ(r.err, c.line + "\n");
            }
            for (const char* name :
                 {"updates/.slow.bin.part", "updates/.slow.bin.part.json", "updates/readme.txt"})
                ::unlink((dd + name).c_str());
        }
    }
}

// Two runs of the program, the first killed once its download has begun.
TEST_F(FtpJob, ARunKilledOutrightLeavesItsPartAndTheNextRunRemovesOnlyDeadTemporaryFiles) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Big" pname="slow.bin" name="slow.bin"/>)");
    const auto killed =
        runScript("\"$0\" \"$1\" & pid=$!; " + kWaitForTemp + "kill -KILL $pid; wait $pid; echo $?");
    EXPECT_EQ(killed.out, "137\n");
    // Nothing ran on the way out: the download's part is there (and a record, if one was saved).
    const auto left = tempFiles(dd + "updates");
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front(), ".slow.bin.part");
    // The temporary file of a run killed while saving a job file: its lock died with it.
    writeFile(dd + "updates/.vutra-DEAD01", "dead");
    ::chmod((dd + "updates/.vutra-DEAD01").c_str(), 0600);  // as the program makes them
    // Files that are not this program's leftovers stay: resumable parts, and the temporary file of
    // a run that still holds its lock (stood for here by flock(1)).
    for (const char* keep : {".slow.bin.part", ".slow.bin.part.json"})
        writeFile(dd + "updates/" + keep, "part");
    writeVars(R"(<file title="Notes" pname="readme.txt" name="readme.txt"/>)");
    const auto next = runScript(
        "flock \"$UPD/.vutra-LIVE01\" -c 'touch \"$UPD/../live\"; until [ -e \"$UPD/../done\" ]; do sleep "
        "0.05; done' & "
        "holder=$!; until [ -e \"$UPD/../live\" ]; do sleep 0.02; done; "
        "\"$0\" \"$1\"; s=$?; touch \"$UPD/../done\"; wait $holder; echo $s");
    EXPECT_EQ(next.out, "0\n") << next.err;
    EXPECT_EQ(
        vutra::test::listFolder(dd + "updates"),
        (std::vector<std::string>{".slow.bin.part", ".slow.bin.part.json", ".vutra-LIVE01", "readme.txt"}));
}

// Two runs of the program at once over a slow download, then one of each job while another
// process holds the data folder's lock (flock(1)).
TEST_F(FtpJob, ASecondRunOnOneDataFolderIsDeferredAndTouchesNothing) {
    startFtp();
    startSite();
    writeFile(root + "ftp/files/slow-small.bin", std::string(300000, 'q'));
    writeVars(R"(<file title="Slow" pname="slow-small.bin" name="slow-small.bin"/>)");
    const std::string deferred = "vutra: deferred: another vutra is running for this data folder\n";
    const auto r =
        runScript("\"$0\" \"$1\" 2>\"$R/first.err\" & first=$!; " + kWaitForTemp +
                      "VUTRA_TRANSCRIPT=\"$R/second.jsonl\" \"$0\" \"$1\"; second=$?; wait $first; "
                      "echo $? $second",
                  {{"R", root}});
    EXPECT_EQ(r.out, "0 6\n") << r.err;
    EXPECT_EQ(r.err, deferred);
    // Deferred before the window: not one window operation.
    EXPECT_EQ(readFile(root + "second.jsonl"), "");
    EXPECT_EQ(readFile(root + "first.err").find("deferred"), std::string::npos)
        << readFile(root + "first.err");
    EXPECT_EQ(readFile(dd + "updates/slow-small.bin"), std::string(300000, 'q'));
    EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(downloaded="1")"), std::string::npos);
    EXPECT_TRUE(tempFiles(dd + "updates").empty());
    // The second neither fetched the credentials nor logged in.
    EXPECT_EQ(countLines(root + "site.log", "/oth/sec/ftp.xml"), 1);
    EXPECT_EQ(countLines(root + "ftp.log", "LOGIN"), 1);
    struct stat st {};
    ASSERT_EQ(::lstat((dd + ".vutra.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The job files another run owns stay as they are, stale temporary files included.
    writeFile(dd + "vars_downloaded.xml", "the other run's results");
    writeFile(dd + "updates.xml", "the other run's flag");
    writeFile(dd + ".vutra-DEAD01", "dead");
    ::chmod((dd + ".vutra-DEAD01").c_str(), 0600);
    const auto before = vutra::test::listFolder(dd);
    // Each job, and the real window as well as the headless front end.
    ::mkdir((root + "run").c_str(), 0700);
    const std::string bin = VUTRA_BIN;
    const bool withWindow = vutra::test::exists(bin.substr(0, bin.rfind('/') + 1) + "vutra-qt.so");
    for (const char* httpJob : {"0", "1"}) {
        for (const char* ui : {"headless", "qt"}) {
            SCOPED_TRACE(std::string(httpJob) + " " + ui);
            if (std::string(ui) == "qt" && !withWindow) continue;
            std::remove((root + "held.jsonl").c_str());
            const auto held = runScript("flock -n \"$UPD/../.vutra.lock\" \"$0\" \"$1\"; echo $?",
                                        {{"VUTRA_HTTP_JOB", httpJob},
                                         {"VUTRA_UI", ui},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"XDG_RUNTIME_DIR", root + "run"},
                                         {"VUTRA_TRANSCRIPT", root + "held.jsonl"}});
            EXPECT_EQ(held.out, "6\n");
            EXPECT_EQ(held.err, deferred);
            EXPECT_EQ(readFile(root + "held.jsonl"), "");
            EXPECT_EQ(vutra::test::listFolder(dd), before);
            EXPECT_EQ(readFile(dd + "vars_downloaded.xml"), "the other run's results");
            EXPECT_EQ(readFile(dd + "updates.xml"), "the other run's flag");
            EXPECT_EQ(vutra::test::listFolder(dd + "updates"), (std::vector<std::string>{"slow-small.bin"}));
        }
    }
    EXPECT_EQ(countLines(root + "site.log", "/"), 1);
}

// Two runs of the program, each through a shell.
TEST_F(FtpJob, AClosedPipeAndAFileSizeLimitAreOrdinaryWriteErrors) {
    startFtp();
    startSite();
    writeVars(kThree);
    // The terminal front end writing into a pipe whose reader is gone.
    const auto piped =
        runScript("\"$0\" \"$1\" 2>&1 | true; echo ${PIPESTATUS[0]}", {{"VUTRA_UI", "terminal"}});
    EXPECT_EQ(piped.out, "5\n");  // missing.bin
    EXPECT_TRUE(vutra::test::exists(dd + "updates/libcore.so"));
    // A limit below the size of libcore.so (200,000 bytes): that entry fails, the others arrive.
    std::remove((dd + "updates/libcore.so").c_str());
    const auto limited = runScript("ulimit -f 150; \"$0\" \"$1\"; echo $?");
    EXPECT_EQ(limited.out, "5\n") << limited.err;
    const std::string results = readFile(dd + "vars_downloaded.xml");
    EXPECT_NE(results.find(R"(name="libcore.so" downloaded="0")"), std::string::npos) << results;
    EXPECT_NE(results.find(R"(name="readme.txt" downloaded="1")"), std::string::npos) << results;
    EXPECT_EQ(vutra::test::listFolder(dd + "updates"), (std::vector<std::string>{"readme.txt"}));
}

// The reserve on the data folder's disk: no file system here keeps a million GiB free.
TEST_F(FtpJob, ADownloadStopsWhereTheDiskWouldKeepLessThanTheReserve) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Core library" pname="core/libcore.so" name="libcore.so"/>)");
    const auto r = runJob({{"VUTRA_MIN_FREE_SPACE", "1000000G"}});
    EXPECT_EQ(r.status, 5) << r.err;
    const std::string failure = readFile(dd + "err_ftp_getfile.xml");
    EXPECT_NE(failure.find("the data folder's disk would keep less than 1000000G free (min_free_space)"),
              std::string::npos)
        << failure;
    EXPECT_TRUE(vutra::test::listFolder(dd + "updates").empty());
}

TEST_F(FtpJob, AFullDiskIsNamedAndLeavesNothingBehind) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Core library" pname="core/libcore.so" name="libcore.so"/>)"
              R"(<file title="Release notes" pname="readme.txt" name="readme.txt"/>)");
    const auto r = runOnASmallDisk();
    if (r.out.empty()) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;
    EXPECT_EQ(r.out, "readme.txt\n5\n") << r.err;
    EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(name="libcore.so" downloaded="0")"),
              std::string::npos);
    const std::string failure = readFile(dd + "err_ftp_getfile.xml");
    // The announced size is reserved first, so the entry fails before any data is written.
    EXPECT_NE(failure.find("the disk is full (reserving the 200000 bytes announced)"), std::string::npos)
        << failure;
    EXPECT_EQ(failure.find("Failure writing output"), std::string::npos) << failure;
}

namespace {

// Several connections: a list with a missing file and one that fails its check in the middle,
// among files small enough to be fetched ahead of their turn.
class FtpParallelJob : public FtpJob {
  protected:
    void SetUp() override {
        FtpJob::SetUp();
        for (char c = 'a'; c <= 'f'; ++c) writeFile(root + "ftp/files/" + c + ".txt", std::string(5000, c));
    }

    // What a run shows, the same whatever the connections: the transcript without its progress
    // events and "N% Complete" titles, the results, the failure file, the folder and standard error.
    std::vector<std::string> seen(const vutra::test::RunResult& r) {
        std::vector<std::string> out = transcriptWithoutProgress();
        out.push_back("status " + std::to_string(r.status));
        out.push_back(r.err);
        out.push_back(readFile(dd + "vars_downloaded.xml"));
        out.push_back(readFile(dd + "err_ftp_getfile.xml"));
        for (const auto& name : vutra::test::listFolder(dd + "updates")) out.push_back(name);
        return out;
    }

    // Before a run: no file of an earlier one.
    void clean() {
        for (const auto& name : vutra::test::listFolder(dd + "updates"))
            std::remove((dd + "updates/" + name).c_str());
        for (const char* f : {"vars_downloaded.xml", "err_ftp_getfile.xml"}) std::remove((dd + f).c_str());
        std::remove((root + "transcript.jsonl").c_str());
        std::remove((root + "ftp.log").c_str());
    }

    static std::string entries() {
        std::string list;
        for (const char* name : {"a.txt", "b.txt", "missing.bin"}) {
            list += std::string(R"(<file title=")") + name + R"(" pname=")" + name + R"(" name=")" + name +
                    R"("/>)";
        }
        list +=
            R"(<file title="Checked" pname="c.txt" name="c.txt" sha256=")" + std::string(64, '0') + R"("/>)";
        for (const char* name : {"d.txt", "core/libcore.so", "e.txt", "f.txt"}) {
            const std::string local = std::string(name) == "core/libcore.so" ? "libcore.so" : name;
            list += std::string(R"(<file title=")") + name + R"(" pname=")" + name + R"(" name=")" + local +
                    R"("/>)";
        }
        return list;
    }
};

// Two full runs of the job.
TEST_F(FtpParallelJob, FourConnectionsShowWhatOneShows) {
    startFtp();
    startSite();
    writeVars(entries());
    const auto one = runJob({{"VUTRA_CONNECTIONS", "1"}});
    EXPECT_EQ(one.status, 5) << one.err;
    const auto alone = seen(one);
    expectProgressRises(false);
    EXPECT_EQ(countLines(root + "ftp.log", "LOGIN velmora"), 1);
    clean();
    const auto four = runJob({{"VUTRA_CONNECTIONS", "4"}});
    EXPECT_EQ(seen(four), alone);
    expectProgressRises(false);
    // More than one connection served the files, never more than four.
    const int logins = countLines(root + "ftp.log", "LOGIN velmora");
    EXPECT_GT(logins, 1);
    EXPECT_LE(logins, 4);
    EXPECT_EQ(readFile(dd + "updates/f.txt"), std::string(5000, 'f'));
}

// A server that takes two connections from an address refuses the others: the job goes on with
// two and still gets every file, none failed (or retried) for it.
TEST_F(FtpParallelJob, AServerAllowingTwoConnectionsStillGetsEveryFile) {
    startFtp({"--max-per-ip", "2"});
    startSite();
    std::string list;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "readme.txt"})
        list +=
            std::string(R"(<file title=")") + name + R"(" pname=")" + name + R"(" name=")" + name + R"("/>)";
    writeVars(list);
    // Without retries a refusal met in an entry's own turn would fail it.
    const auto r = runJob({{"VUTRA_CONNECTIONS", "4"}, {"VUTRA_RETRIES", "0"}});
    EXPECT_EQ(r.status, 0) << r.err;
    for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(readFile(dd + "updates/" + c + ".txt"), std::string(5000, c));
    EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes");
    EXPECT_FALSE(vutra::test::exists(dd + "err_ftp_getfile.xml"));
    const int logins = countLines(root + "ftp.log", "LOGIN velmora");
    EXPECT_GE(logins, 1);
    EXPECT_LE(logins, 4);
}

// Cancel while the first entry trickles in and the small files after it are fetched ahead: none
// of them is placed before its turn. The slow file takes seconds.
TEST_F(FtpParallelJob, CancelPlacesNothingAheadOfItsTurn) {
    startFtp();
    startSite();
    writeVars(R"(<file title="Big" pname="slow.bin" name="slow.bin"/>)"
              R"(<file title="A" pname="a.txt" name="a.txt"/><file title="B" pname="b.txt" name="b.txt"/>)"
              R"(<file title="C" pname="c.txt" name="c.txt"/>)");
    const auto r = runJob({{"VUTRA_CONNECTIONS", "4"}, {"VUTRA_HEADLESS_CANCEL_AT_PERCENT", "5"}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "vutra: cancelled: 0 entries downloaded\n");
    for (const char* name : {"slow.bin", "a.txt", "b.txt", "c.txt"})
        EXPECT_EQ(notNothingOrAResumablePart(dd + "updates", name), "") << name;
    EXPECT_GT(countLines(root + "ftp.log", "LOGIN velmora"), 1);
}

// The rate cap holds for the sum of the transfers: four files of 1 MiB at 2 MiB/s take about 2 s,
// where a cap on each would let them through in half a second.
TEST_F(FtpParallelJob, TheRateCapHoldsForTheSum) {
    for (char c = 'w'; c <= 'z'; ++c) writeFile(root + "ftp/files/" + c + ".bin", std::string(1 << 20, c));
    startFtp();
    startSite();
    writeVars(R"(<file title="W" pname="w.bin" name="w.bin"/><file title="X" pname="x.bin" name="x.bin"/>)"
              R"(<file title="Y" pname="y.bin" name="y.bin"/><file title="Z" pname="z.bin" name="z.bin"/>)");
    const auto start = std::chrono::steady_clock::now();
    const auto r = runJob({{"VUTRA_CONNECTIONS", "4"}, {"VUTRA_MAX_RATE", "2M"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(seconds, 1.6);
    EXPECT_EQ(readFile(dd + "updates/z.bin"), std::string(1 << 20, 'z'));
    EXPECT_GT(countLines(root + "ftp.log", "LOGIN velmora"), 1);
}

// Eight files of 20,000,000 bytes on a 100 MiB disk that must keep 30M free: one connection places
// the first three, and eight place the same three however their transfers race, the downloads
// begun ahead giving way to the entry whose turn it is. Each round moves 60 to 160 MB over
// loopback into memory: a few seconds in all.
TEST_F(FtpParallelJob, ASmallDiskHoldsWhatOneConnectionPlaces) {
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 8; ++i) {
        names.push_back("g" + std::to_string(i) + ".bin");
        const std::string path = root + "ftp/files/" + names.back();
        writeFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), 20000000), 0);
        list += R"(<file title="G" pname=")" + names.back() + R"(" name=")" + names.back() + R"("/>)";
    }
    startFtp();
    startSite();
    writeVars(list);
    std::vector<std::string> alone;
    for (const char* connections : {"1", "8", "8", "8"}) {
        SCOPED_TRACE(std::string(connections) + " connections");
        clean();
        const auto r =
            runOnASmallDisk({{"VUTRA_CONNECTIONS", connections}, {"VUTRA_MIN_FREE_SPACE", "30M"}}, "100m");
        if (r.out.empty()) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;
        EXPECT_EQ(placedOnTheSmallDisk(r, names), "11100000") << r.err;
        EXPECT_NE(readFile(dd + "err_ftp_getfile.xml")
                      .find("the data folder's disk would keep less than 30M free (min_free_space)"),
                  std::string::npos);
        if (alone.empty()) {
            alone = seen(r);
        } else {
            EXPECT_EQ(seen(r), alone);
        }
    }
}

// Debian's proftpd in place of the test server: its refusals and its TLS are its own.
class FtpProftpdJob : public FtpParallelJob {
  protected:
    void SetUp() override {
        FtpParallelJob::SetUp();
        writeFile(root + "ftp/files/empty.bin", "");
        makeFolders({"proftpd"});
    }

    void startProftpd(std::optional<int> maxClientsPerHost, bool tls) {
        vutra::test::ProftpdServer::Options o;
        o.user = ftpUser;
        o.password = kFtpPassword;
        o.root = root + "ftp";
        o.workDir = root + "proftpd/";
        o.maxClientsPerHost = maxClientsPerHost;
        o.tls = tls;
        proftpd.emplace(o);
        ASSERT_NE(proftpd->port(), 0) << proftpd->startupLog();
        ftpHost = proftpd->hostPort();
        startSite();
    }

    // Every small file of the folder, the empty one among them, each its own entry.
    static std::string everyFile() {
        std::string list;
        for (const char* name : {"a.txt", "b.txt", "empty.bin", "c.txt", "d.txt", "e.txt", "f.txt",
                                 "readme.txt", "core/libcore.so", "help.zip"}) {
            const std::string local = std::string(name) == "core/libcore.so" ? "libcore.so" : name;
            list += std::string(R"(<file title=")") + name + R"(" pname=")" + name + R"(" name=")" + local +
                    R"("/>)";
        }
        return list;
    }

    // Every entry of everyFile() arrived whole, and nothing failed.
    void expectEveryFile(const vutra::test::RunResult& r, const std::string& round) {
        EXPECT_EQ(r.status, 0) << round << ": " << r.err;
        for (char c = 'a'; c <= 'f'; ++c)
            EXPECT_EQ(readFile(dd + "updates/" + c + ".txt"), std::string(5000, c)) << round;
        EXPECT_EQ(readFile(dd + "updates/empty.bin"), "") << round;
        EXPECT_EQ(readFile(dd + "updates/readme.txt"), "notes") << round;
        EXPECT_EQ(readFile(dd + "updates/libcore.so"), std::string(200000, 'c')) << round;
        EXPECT_EQ(readFile(dd + "updates/help.zip"), "help files") << round;
        EXPECT_FALSE(vutra::test::exists(dd + "err_ftp_getfile.xml")) << round;
    }

    std::optional<vutra::test::ProftpdServer> proftpd;
};

// proftpd's MaxClientsPerHost refuses a third connection at PASS, with a 530 that names the limit:
// for every number of connections above the limit, every entry arrives in every round, none
// fetched on a refused connection. Rounds, because which download meets the refusal depends on
// timing. Nine runs of the program: several seconds.
TEST_F(FtpProftpdJob, APerHostLimitRefusingAtPassLeavesFewerConnectionsAndEveryFile) {
    ASSERT_NO_FATAL_FAILURE(startProftpd(2, false));
    writeVars(everyFile());
    for (const char* connections : {"3", "4", "8"}) {
        for (int round = 1; round <= 3; ++round) {
            clean();
            // Without retries a refusal met in an entry's own turn would fail it.
            const auto r = runJob({{"VUTRA_CONNECTIONS", connections}, {"VUTRA_RETRIES", "0"}});
            expectEveryFile(r, std::string(connections) + " connections, round " + std::to_string(round));
        }
    }
    // The limit was met, and more than one connection served the files. An extra connection is
    // never asked again, nor is one opened after a refusal: a run meets at most one refusal for
    // each of its connections - 1 extra ones (all of them when the last run's sessions still hold
    // their places on the server).
    const int refused = countLines(root + "proftpd/proftpd.log", "Connection refused (MaxClientsPerHost 2)");
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 3 * ((3 - 1) + (4 - 1) + (8 - 1)));
    EXPECT_GT(countLines(root + "proftpd/proftpd.log", "USER velmora: Login successful."), 9);
}

// proftpd's mod_tls at its defaults takes a data connection only when it reuses the TLS session of
// its own control connection: with four connections every file still arrives. Two runs, several
// TLS connections each: a few seconds.
TEST_F(FtpProftpdJob, FtpsWithSeveralConnectionsReusesEachControlConnectionsSession) {
    ASSERT_NO_FATAL_FAILURE(startProftpd(std::nullopt, true));
    writeVars(everyFile());
    for (int round = 1; round <= 2; ++round) {
        clean();
        const auto r = runJob({{"VUTRA_CONNECTIONS", "4"},
                               {"VUTRA_RETRIES", "0"},
                               {"VUTRA_FTP_TLS", "require"},
                               {"VUTRA_CA_FILE", vutra::test::certificate().cert}});
        expectEveryFile(r, "round " + std::to_string(round));
    }
    EXPECT_EQ(proftpd->tlsLog().find("did not reuse"), std::string::npos) << proftpd->tlsLog();
    EXPECT_GT(countLines(root + "proftpd/proftpd.log", "USER velmora: Login successful."), 2);
}

}  // namespace

namespace {

// With update_keys set: the signed manifest of the folder entered ("files"), and each attack on it.
class FtpSignedJob : public FtpJob, public ::testing::WithParamInterface<vutra::test::SignedCase> {};

// A row signs a folder, then runs the program against both servers: over 3 s when busy.
TEST_P(FtpSignedJob, KeepsOnlyWhatTheMakerSigned) {
    const auto& c = GetParam();
    vutra::test::SignedScene scene(root + "ftp/files/", dd + "vutra-manifest-state.xml", "ftp", "ftp:files");
    c.arrange(scene);
    startFtp();
    startSite();
    std::string entries;
    for (const auto& path : c.entries)
        entries += vutra::test::signedEntry(c, path, "pname=\"" + path + "\" name=\"" + path + "\"");
    writeVars(entries);
    const auto r = runJob({{"VUTRA_UPDATE_KEYS", scene.keys}});
    const auto commands = vutra::test::readLines(root + "ftp.commands");
    // Each fetch begins with SIZE, also one that stops at the size announced.
    vutra::test::checkSignedRun(c, scene, r, dd, [&](const std::string& path) {
        return static_cast<int>(std::count(commands.begin(), commands.end(), "SIZE " + path));
    });
    // A size announced other than the listed one fails before any data is asked for.
    for (const auto& [path, text] : c.failing) {
        if (text.find("announced") != std::string::npos) {
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR " + path), 0) << path;
        }
    }
    // A refused manifest is the job's one recorded error; the closing box is the usual one.
    const std::string errors =
        vutra::test::exists(dd + "err/err_ftp2.xml") ? readFile(dd + "err/err_ftp2.xml") : "";
    if (c.refusal.empty()) {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;  // declaration, 3 lines
        EXPECT_NE(errors.find("<error>no file is downloaded: "), std::string::npos) << errors;
        EXPECT_EQ(boxTitles(), (std::vector<std::string>{"No files downloaded."}));
    }
}

INSTANTIATE_TEST_SUITE_P(Signed, FtpSignedJob, ::testing::ValuesIn(vutra::test::signedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The server picks the folder (files, else ftp_src): one that refuses "files" must not reach an
// older release signed for the other folder. The floor is the job's, also when the state file is
// in the earlier form, kept per folder. Two runs of the program, or one after the old state file.
TEST_F(FtpJob, AnOlderReleaseInTheOtherFolderIsRefused) {
    const struct {
        const char* name;
        bool earlierForm;
    } cases[] = {{"after a run that accepted version 5", false},
                 {"after the earlier form of the state", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string state = dd + "vutra-manifest-state.xml";
        ::unlink(state.c_str());
        vutra::test::SignedScene current(root + "ftp/files/", state, "ftp", "ftp:files");
        current.version = 5;
        current.sign(current.key);
        // The old release in pub: its own notes, signed by the same key as version 3.
        vutra::test::SignedScene old(root + "ftp/pub/", state, "ftp", "ftp:pub");
        old.key = current.key;
        writeFile(old.folder + "notes.txt", "notes v1");
        old.sign(old.key);
        startFtp();
        startSite();
        writeVars(R"(<file title="Notes" pname="notes.txt" name="notes.txt"/>)");
        const std::map<std::string, std::string> env = {{"VUTRA_UPDATE_KEYS", current.keys}};
        if (c.earlierForm) {
            writeFile(state,
                      "<manifest_state><manifest address=\"ftp:files\" version=\"5\"/></manifest_state>");
            ::chmod(state.c_str(), 0600);
        } else {
            const auto first = runJob(env);
            ASSERT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(readFile(dd + "updates/notes.txt"), "notes v2");
        }
        ASSERT_EQ(::rename((root + "ftp/files").c_str(), (root + "ftp/gone").c_str()), 0);  // CWD files: 550
        ::unlink((dd + "updates/notes.txt").c_str());
        const auto r = runJob(env);
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("vutra: no file is downloaded: the update manifest's version 3 is older than "
                             "version 5, accepted here before\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(vutra::test::exists(dd + "updates/notes.txt"));
        EXPECT_NE(readFile(dd + "vars_downloaded.xml").find(R"(name="notes.txt" downloaded="0")"),
                  std::string::npos);
        const auto commands = vutra::test::readLines(root + "ftp.commands");
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR notes.txt"), c.earlierForm ? 0 : 1);
        const auto read = vutra::manifest::readStateFile(state);
        EXPECT_EQ(read.untrusted, "");
        EXPECT_EQ(read.floors, (vutra::manifest::Floors{{"ftp", 5}}));
        ftp.reset();
        site.reset();
        ASSERT_EQ(::rename((root + "ftp/gone").c_str(), (root + "ftp/files").c_str()), 0);
        ::unlink((root + "ftp.commands").c_str());
    }
}

// The demo, as a reader of the README runs it: the maker's key, a signed release, the servers, the
// job to its end. Its settings file takes keygen's output, so a change of that output shows here.
TEST(Demo, RunsTheSignedReleaseToTheEnd) {
    const vutra::test::TempDir tmp;
    const std::string bin = std::string(VUTRA_BIN).substr(0, std::string(VUTRA_BIN).rfind('/'));
    const auto r =
        vutra::test::run({"/bin/bash", VUTRA_DEMO_SCRIPT},
                         {{"VUTRA_UI", "headless"}, {"VUTRA_BIN_DIR", bin}, {"TMPDIR", tmp.path()}}, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("vutra ended with exit status 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("vutra: downloaded 3 of 3 entries into "), std::string::npos) << r.err;
}

}  // namespace
