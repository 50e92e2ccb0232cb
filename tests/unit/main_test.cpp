// Start-up: the environment file read into the globals, and the program run as its caller runs it.

#include "Main.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"

using namespace vutra;

namespace {

const char* kEnvXml =
    "<env><app_ver>5.2.1</app_ver><app_id>VEL-7</app_id><user>ann</user><install_dir>/opt/velmora/</"
    "install_dir>"
    "<data_dir>/d/</data_dir><this_user_app_data_dir>/d/ann/</this_user_app_data_dir>"
    "<all_users_app_data_dir>/d/all/</all_users_app_data_dir>%SILENT%</env>";

std::string envText(const std::string& silent) {
    std::string s = kEnvXml;
    return s.replace(s.find("%SILENT%"), 8, silent);
}

// A display that no server can have (xvfb-run and its kind count up from :99): its number is
// past the last TCP port an X server could take (6000 + number), and no socket bears it.
constexpr const char* kNoDisplay = ":65000";

void resetGlobals() {
    g_strEnv = g_strVelmoraVersion = g_strID = g_strUser = g_strDataDir = g_strInstDir = "";
    g_strAllUsersVelmoraDataDir = g_strThisUserVelmoraDataDir = "";
    g_blnSilent = false;
}

test::RunResult runVutra(const std::vector<std::string>& args, const std::string& transcript,
                         std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{VUTRA_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    env["VUTRA_UI"] = "headless";
    env["VUTRA_TRANSCRIPT"] = transcript;
    return test::run(argv, test::withJobSettings(env));
}

}  // namespace

TEST(Main, ReadsEveryItemAndAddsTheCommandLine) {
    test::TempDir dir;
    // Trailing blanks: tested as given, loaded without them, recorded with them.
    test::writeFile(dir.path() + "env.xml", envText("<silent>TRUE</silent>"));
    resetGlobals();
    setProgramArguments(dir.path() + "env.xml  ");
    Main();
    EXPECT_EQ(g_strVelmoraVersion, "5.2.1");
    EXPECT_EQ(g_strID, "VEL-7");
    EXPECT_EQ(g_strUser, "ann");
    EXPECT_EQ(g_strInstDir, "/opt/velmora/");
    EXPECT_EQ(g_strDataDir, "/d/");
    EXPECT_EQ(g_strThisUserVelmoraDataDir, "/d/ann/");
    EXPECT_EQ(g_strAllUsersVelmoraDataDir, "/d/all/");
    EXPECT_TRUE(g_blnSilent);
    EXPECT_NE(g_strEnv.find("<command_line>" + dir.path() + "env.xml  </command_line>"), std::string::npos);
    EXPECT_TRUE(ui::frontEnd().windowLoaded());
}

TEST(Main, SilentFormsAndARepeatedCommandLine) {
    test::TempDir dir;
    const std::pair<std::string, bool> cases[] = {
        {"<silent>true</silent>", true},   {"<silent>-1</silent>", true}, {"<silent>1</silent>", true},
        {"<silent>False</silent>", false}, {"<silent>0</silent>", false}, {"", false},
    };
    for (const auto& [item, silent] : cases) {
        test::writeFile(dir.path() + "env.xml", envText(item));
        resetGlobals();
        setProgramArguments(dir.path() + "env.xml");
        Main();
        EXPECT_EQ(g_blnSilent, silent) << item;
    }
    // A file that already has a command_line keeps it and gets one more.
    test::writeFile(dir.path() + "env.xml", "<env><command_line>old</command_line></env>");
    setProgramArguments(dir.path() + "env.xml");
    Main();
    EXPECT_NE(g_strEnv.find("<command_line>old</command_line>\n  <command_line>" + dir.path()),
              std::string::npos)
        << g_strEnv;
}

TEST(Main, AFolderPassesTheTestAndStartsWithEmptyValues) {
    test::TempDir dir;
    resetGlobals();
    setProgramArguments(dir.path() + ".");
    Main();
    EXPECT_EQ(g_strVelmoraVersion, "");
    EXPECT_EQ(g_strThisUserVelmoraDataDir, "");
    EXPECT_NE(g_strEnv.find("<command_line>"), std::string::npos);
}

TEST(Program, MissingEnvironmentFileShowsTheBoxAndExits3) {
    test::TempDir dir;
    test::writeFile(dir.path() + "env.xml", envText(""));
    const std::string tr = dir.path() + "t.jsonl";
    const std::string quoted = "\"" + dir.path() + "env.xml\"";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "vutra: no environment file was named on the command line. Try 'vutra --help'.\n"},
        {{quoted}, "vutra: the environment file \"" + quoted + "\" was not found. Try 'vutra --help'.\n"},
        {{dir.path() + "nothing.xml"},
         "vutra: the environment file \"" + dir.path() +
             "nothing.xml\" was not found. Try 'vutra --help'.\n"},
    };
    for (const auto& [args, line] : cases) {
        ::unlink(tr.c_str());
        const auto r = runVutra(args, tr, {{"VUTRA_SUPPORT_EMAIL", "support@velmora.example"}});
        EXPECT_EQ(r.status, 3) << (args.empty() ? "" : args[0]);
        // The box is for the user; the log names the path looked for.
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(test::readLines(tr),
                  (std::vector<std::string>{
                      R"({"op":"MsgBox","title":"Missing Environment File","text":)"
                      R"("The environment file which tells the downloader where to save files )"
                      R"(is missing.  Please\r\nwrite us at support@velmora.example and we )"
                      R"(will repair the problem.  Thank you.\r\n","style":0})"}));
    }
}

TEST(Program, SeveralWordsMakeOnePathAndTheWindowIsReached) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "my data").c_str(), 0700), 0);
    test::writeFile(dir.path() + "my data/env  file.xml", envText(""));
    const std::string tr = dir.path() + "t.jsonl";
    const auto r = runVutra({dir.path() + "my", "data/env", "", "file.xml"}, tr);
    // The data folder it names does not exist: nothing could be downloaded.
    EXPECT_EQ(r.status, 5) << r.err;
    const auto lines = test::readLines(tr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"op":"ShowWindowModeless"})");
}

TEST(Program, ASilentValueThatDoesNotConvertEndsWithStatus1AndSaysWhere) {
    test::TempDir dir;
    test::writeFile(dir.path() + "env.xml", envText("<silent>yes</silent>"));
    const std::string where = "vutra: error 13 (Type mismatch) in modGlobal.Main at line 130; ";
    // Without the component the box stands in for the report; with it the report's path is named.
    const auto boxed =
        runVutra({dir.path() + "env.xml"}, dir.path() + "t.jsonl", {{"VUTRA_COMPONENTS_DIR", dir.path()}});
    EXPECT_EQ(boxed.status, 1);
    EXPECT_EQ(boxed.err, where + "no errs.Error component: the \"Application Error\" box was shown\n");
    // The window was never shown.
    for (const auto& line : test::readLines(dir.path() + "t.jsonl"))
        EXPECT_EQ(line.find("ShowWindow"), std::string::npos);

    const auto saved = runVutra({dir.path() + "env.xml"}, dir.path() + "t.jsonl",
                                {{"ERRS_REPORT_DIR", dir.path() + "reports"}});
    EXPECT_EQ(saved.status, 1);
    const auto reports = test::listFolder(dir.path() + "reports");
    ASSERT_EQ(reports.size(), 1u) << saved.err;
    EXPECT_EQ(saved.err, where + "report saved as " + dir.path() + "reports/" + reports[0] + "\n");
}

// An environment file that exists but does not load: start-up goes on as before (no data folder,
// status 5), and one line says why the file gave nothing.
TEST(Program, AnEnvironmentFileThatDoesNotLoadSaysWhy) {
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir.path() + "folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir.path() + "fifo").c_str(), 0600), 0);
    test::writeFile(dir.path() + "broken.xml",
                    "<env>\n  <user>ann</user>\n  <data_dir>/d/</datadir>\n</env>\n");
    test::writeFile(dir.path() + "empty.xml", "");
    test::writeFile(dir.path() + "locked.xml", envText(""));
    ASSERT_EQ(::chmod((dir.path() + "locked.xml").c_str(), 0), 0);
    // chmod does not stop the superuser from reading.
    const bool lockedReadable = ::access((dir.path() + "locked.xml").c_str(), R_OK) == 0;
    const std::pair<std::string, std::string> cases[] = {
        {"folder", "is a folder"}, {"fifo", "is not a regular file"},   {"broken.xml", "not XML at line 3"},
        {"empty.xml", "is empty"}, {"locked.xml", "Permission denied"},
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        if (name == "locked.xml" && lockedReadable) continue;
        const auto r = runVutra({dir.path() + name}, dir.path() + "t.jsonl",
                                {{"VUTRA_SITE_HOST", "127.0.0.1:1"}, {"VUTRA_CREDENTIALS_PASSPHRASE", "x"}});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(r.err.rfind("vutra: the environment file \"" + dir.path() + name +
                                  "\" could not be read: " + why + "\n",
                              0),
                  0u)
            << r.err;
        const std::string last =
            "vutra: exit status 5: nothing downloaded: the environment file gives no data folder\n";
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), last.size())), last);
    }
}

// Runs the program in `folder`, so that a file there can bear an option's name.
test::RunResult runIn(const std::string& folder, const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$RUN_IN\" && exec \"$RUN_BIN\" \"$@\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["RUN_IN"] = folder;
    env["RUN_BIN"] = VUTRA_BIN;
    env["VUTRA_UI"] = "headless";
    env["VUTRA_TRANSCRIPT"] = folder + "t.jsonl";
    return test::run(argv, test::withJobSettings(env));
}

TEST(Program, HelpAndVersionAreAnsweredOnlyWhenNoFileBearsTheirName) {
    const std::string usage = "Usage: vutra ENVIRONMENT-FILE\n";
    const std::string version = "vutra " VUTRA_VERSION_TEXT "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;
    };
    const Case cases[] = {
        {{"--help"}, 0, usage}, {{"-h"}, 0, usage},       {{"--version"}, 0, version},
        {{"-V"}, 0, version},   {{"--help", "x"}, 4, ""}, {{"--HELP"}, 4, ""},
        {{"-v"}, 4, ""},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        // Answered before the settings are read: a settings file that is missing stops every
        // other run (status 4), but not these.
        const auto r = runIn(dir.path(), c.args, {{"VUTRA_CONFIG", dir.path() + "no-such.conf"}});
        const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0) << label << r.err;
            EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << label << r.out;
            EXPECT_EQ(r.err, "") << label;
            EXPECT_FALSE(test::exists(dir.path() + "t.jsonl")) << label;
        } else {
            EXPECT_EQ(r.status, c.status) << label;
            EXPECT_EQ(r.out, "") << label;
        }
        ::unlink((dir.path() + "t.jsonl").c_str());
    }
    // A file named like an option is the environment file.
    test::writeFile(dir.path() + "--version", envText(""));
    const auto r = runIn(dir.path(), {"--version"});
    EXPECT_EQ(r.status, 5) << r.err;  // its data folder does not exist
    EXPECT_EQ(r.out, "");
    const auto lines = test::readLines(dir.path() + "t.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"op":"ShowWindowModeless"})");
}

namespace {

// A folder that looks like a data folder, from which the program is started: the job must not
// take it for its own when the environment file gives no usable one.
struct StartFolder {
    explicit StartFolder(const std::string& folder) : path(folder) {
        ::mkdir(path.c_str(), 0700);
        ::mkdir((path + "updates").c_str(), 0700);
        test::writeFile(path + "vars.xml", R"(<vars><file title="T" pname="p" name="x.bin"/></vars>)");
        test::writeFile(path + "vars_downloaded.xml", "results");
        test::writeFile(path + "updates.xml", "flag");
    }
    bool untouched() const {
        return test::readFile(path + "vars_downloaded.xml") == "results" &&
               test::readFile(path + "updates.xml") == "flag" && test::listFolder(path + "updates").empty();
    }
    std::string path;
};

test::RunResult runFrom(const std::string& folder, const std::string& envPath, const std::string& transcript,
                        std::map<std::string, std::string> env = {}) {
    env["VUTRA_UI"] = "headless";
    env["VUTRA_TRANSCRIPT"] = transcript;
    env["START"] = folder;
    env["ENVFILE"] = envPath;
    env.emplace("VUTRA_SITE_HOST", "127.0.0.1:" + std::to_string(test::deadPort()));
    env.emplace("VUTRA_SITE_SCHEME", "http");
    return test::run({"/bin/sh", "-c", "cd \"$START\" && exec \"$0\" \"$ENVFILE\"", VUTRA_BIN},
                     test::withJobSettings(env), 30);
}

}  // namespace

// A run of the program for each environment file and each job.
TEST(Program, WithoutAUsableDataFolderTheJobsTouchNoFileWherever) {
    test::TempDir dir;
    const StartFolder start(dir.path() + "start/");
    ::mkdir((dir.path() + "envdir").c_str(), 0700);
    ASSERT_EQ(::mkfifo((dir.path() + "fifo.xml").c_str(), 0600), 0);
    std::string deep = "<env><this_user_app_data_dir>" + start.path + "</this_user_app_data_dir>";
    for (int i = 0; i < 40000; ++i) deep += "<a>";
    for (int i = 0; i < 40000; ++i) deep += "</a>";
    test::writeFile(dir.path() + "deep.xml", deep + "</env>");
    test::writeFile(dir.path() + "relative.xml",
                    "<env><this_user_app_data_dir>./</this_user_app_data_dir></env>");
    test::writeFile(dir.path() + "noslash.xml",
                    "<env><this_user_app_data_dir>" + dir.path() + "start</this_user_app_data_dir></env>");
    const std::string tr = dir.path() + "t.jsonl";
    // Each environment file, and why it gives no usable data folder.
    const std::pair<const char*, std::string> cases[] = {
        {"envdir", "the environment file gives no data folder"},
        {"fifo.xml", "the environment file gives no data folder"},
        {"deep.xml", "the environment file gives no data folder"},
        {"relative.xml", "the data folder \"./\" is not an absolute folder path ending in \"/\""},
        {"noslash.xml", "the data folder \"" + start.path.substr(0, start.path.size() - 1) +
                            "\" is not an absolute folder path ending in \"/\""},
    };
    for (const char* job : {"0", "1"}) {
        for (const auto& [env, why] : cases) {
            SCOPED_TRACE(std::string(env) + " http_job=" + job);
            ::unlink(tr.c_str());
            const auto r = runFrom(start.path, dir.path() + env, tr, {{"VUTRA_HTTP_JOB", job}});
            EXPECT_EQ(r.status, 5) << r.err;
            EXPECT_NE(r.err.find("so no job file is read or written"), std::string::npos) << r.err;
            const std::string last = "vutra: exit status 5: nothing downloaded: " + why + "\n";
            EXPECT_TRUE(r.err.size() >= last.size() &&
                        r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
                << r.err;
            EXPECT_TRUE(start.untouched());
            bool noFiles = false;
            for (const auto& l : test::readLines(tr))
                noFiles |= l.find(R"("title":"No files found")") != std::string::npos;
            EXPECT_TRUE(noFiles);
        }
    }
}

// Standard error on a terminal (true) or into a pipe, as from cron or systemd.
test::RunResult runWithStderr(bool terminal, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env) {
    if (!terminal) return test::run(argv, env, 30);
    test::Process p(argv, env, test::Process::Stdio::Terminal);
    auto r = p.wait(std::chrono::seconds(30));
    r.err = r.out;  // the terminal carries both
    return r;
}

// A window that cannot be shown gives the front end of a run without a display: the terminal when
// standard error is one, else only the program's lines.
// A run of the program for each environment, on a terminal and off one.
TEST(Program, ADisplayThatCannotBeOpenedFallsBackToTheTerminal) {
    test::TempDir dir;
    ::mkdir((dir.path() + "run").c_str(), 0700);
    const std::map<std::string, std::string> cases[] = {
        {{"DISPLAY", kNoDisplay}, {"WAYLAND_DISPLAY", ""}},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "no-compositor-here"}},
        {{"DISPLAY", kNoDisplay}, {"WAYLAND_DISPLAY", "no-compositor-here"}, {"VUTRA_UI", "qt"}},
    };
    for (auto env : cases) {
        env.emplace("VUTRA_UI", "");
        env["QT_QPA_PLATFORM"] = "";
        env["XDG_RUNTIME_DIR"] = dir.path() + "run";
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(env["DISPLAY"] + " " + env["WAYLAND_DISPLAY"] + (terminal ? " terminal" : " pipe"));
            const auto r =
                runWithStderr(terminal, {VUTRA_BIN, dir.path() + "missing.xml"}, test::withJobSettings(env));
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find("vutra: the window cannot open a display"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(terminal ? "; showing progress on the terminal" : "; going on without it"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Missing Environment File") != std::string::npos, terminal) << r.err;
        }
    }
}

// Unattended (no display, standard error not a terminal) a run writes its "vutra:" lines and
// nothing else; the same run on a terminal shows the window's texts, and VUTRA_UI=terminal shows
// them anywhere.
TEST(Program, AnUnattendedRunWritesOnlyItsOwnLines) {
    test::TempDir dir;
    test::writeFile(dir.path() + "env.xml",
                    "<env><this_user_app_data_dir>relative/</this_user_app_data_dir></env>");
    struct Case {
        bool terminal;
        const char* ui;
        bool windowTexts;
    };
    for (const Case& c : {Case{false, "", false}, Case{true, "", true}, Case{false, "terminal", true}}) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " VUTRA_UI=" + c.ui);
        const auto r = runWithStderr(
            c.terminal, {VUTRA_BIN, dir.path() + "env.xml"},
            test::withJobSettings({{"VUTRA_UI", c.ui}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("so no job file is read or written"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No files found") != std::string::npos, c.windowTexts) << r.err;
        if (!c.windowTexts) {
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);)
                EXPECT_EQ(line.rfind("vutra: ", 0), 0u) << line;
        }
    }
}

// The toolkit is loaded only when the window is wanted: a run that shows none maps no Qt library.
// The loader's own log of what it loads is the witness; the window's case shows it would tell.
TEST(Program, OnlyARunThatWantsTheWindowLoadsTheToolkit) {
    test::TempDir dir;
    ::mkdir((dir.path() + "run").c_str(), 0700);
    const std::string bin = VUTRA_BIN;
    const bool windowBuilt = test::exists(bin.substr(0, bin.rfind('/') + 1) + "vutra-qt.so");
    struct Case {
        const char* arg;  // empty: a missing environment file
        const char* ui;
        const char* display;
        bool toolkit;
    };
    for (const Case& c :
         {Case{"--version", "", kNoDisplay, false}, Case{"--help", "qt", kNoDisplay, false},
          Case{"", "terminal", kNoDisplay, false}, Case{"", "headless", kNoDisplay, false},
          Case{"", "", "", false}, Case{"", "qt", "", false}, Case{"", "qt", kNoDisplay, true}}) {
        SCOPED_TRACE(std::string(c.arg) + " VUTRA_UI=" + c.ui + " DISPLAY=" + c.display);
        if (c.toolkit && !windowBuilt) continue;
        const std::string arg = *c.arg ? c.arg : dir.path() + "missing.xml";
        const auto r = test::run({VUTRA_BIN, arg},
                                 test::withJobSettings({{"LD_DEBUG", "libs"},
                                                        {"VUTRA_UI", c.ui},
                                                        {"DISPLAY", c.display},
                                                        {"WAYLAND_DISPLAY", ""},
                                                        {"QT_QPA_PLATFORM", ""},
                                                        {"XDG_RUNTIME_DIR", dir.path() + "run"}}),
                                 30);
        EXPECT_EQ(r.status, *c.arg ? 0 : 3) << r.err;
        EXPECT_EQ(r.err.find("libQt6") != std::string::npos, c.toolkit) << r.err;
    }
}

// A window module that others could have replaced, or that lies in a folder they can write to, is
// not loaded: its constructors would run in the program. It stops the run like an invalid setting.
TEST(Program, AWindowModuleOthersCouldHaveWrittenStopsTheRun) {
    const std::string built = VUTRA_BIN;
    const std::string module = built.substr(0, built.rfind('/') + 1) + "vutra-qt.so";
    if (!test::exists(module)) GTEST_SKIP() << "built without the window";
    test::TempDir dir;
    const std::string bin = dir.path() + "vutra";
    test::writeFile(bin, test::readFile(VUTRA_BIN));
    ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
    test::writeFile(dir.path() + "vutra-qt.so", test::readFile(module));
    struct Case {
        mode_t folder, file;
        std::string checked;
    } const cases[] = {
        {0700, 0666, dir.path() + "vutra-qt.so"},
        {01777, 0644, dir.path()},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folder), 0);
        ASSERT_EQ(::chmod((dir.path() + "vutra-qt.so").c_str(), c.file), 0);
        const auto r =
            test::run({bin, dir.path() + "missing.xml"},
                      test::withJobSettings({{"VUTRA_UI", "qt"}, {"QT_QPA_PLATFORM", "offscreen"}}));
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_EQ(r.err,
                  "vutra: " + c.checked + ": the window module is not used: it is writable by every user\n");
    }
    ::chmod(dir.path().c_str(), 0700);
}

// A program whose window module is missing or damaged says so and shows progress on the terminal
// (standard error is one here).
// A run of the program for each module.
TEST(Program, AWindowModuleThatCannotBeLoadedFallsBackToTheTerminal) {
    const std::string built = VUTRA_BIN;
    if (!test::exists(built.substr(0, built.rfind('/') + 1) + "vutra-qt.so"))
        GTEST_SKIP() << "built without the window";
    test::TempDir dir;
    ::mkdir((dir.path() + "run").c_str(), 0700);
    const std::string bin = dir.path() + "vutra";
    test::writeFile(bin, test::readFile(VUTRA_BIN));
    ASSERT_EQ(::chmod(bin.c_str(), 0700), 0);
    for (const char* module : {"", "not a module"}) {
        SCOPED_TRACE(*module ? "damaged" : "missing");
        if (*module) test::writeFile(dir.path() + "vutra-qt.so", module);
        const auto r = runWithStderr(
            true, {bin, dir.path() + "missing.xml"},
            test::withJobSettings(
                {{"VUTRA_UI", "qt"}, {"DISPLAY", kNoDisplay}, {"XDG_RUNTIME_DIR", dir.path() + "run"}}));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("vutra: the window cannot be shown ("), std::string::npos) << r.err;
        // Missing, the module is named with the package that brings it.
        EXPECT_EQ(r.err.find("vutra-qt.so is missing: the vutra-window package installs it); showing") !=
                      std::string::npos,
                  !*module)
            << r.err;
        EXPECT_EQ(r.err.find("vutra: the window", r.err.find("vutra: the window") + 1), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Missing Environment File"), std::string::npos) << r.err;
    }
}

// Where the program's folder cannot be known (no /proc), the working folder does not stand in for
// it: no component is taken from there, and one line says so.
TEST(Program, WithoutProcNoComponentIsTakenFromTheWorkingFolder) {
#ifdef VUTRA_SANITIZE
    // The sanitizer's run-time reads its own maps from /proc: without them it reports falsely.
    GTEST_SKIP() << "the sanitizer's run-time needs /proc";
#endif
    const std::string bin = VUTRA_BIN;
    const std::string component = bin.substr(0, bin.rfind('/') + 1) + "components/errs.Error.so";
    if (!test::exists(component)) GTEST_SKIP() << "no errs.Error component built";
    test::TempDir dir;
    const std::string work = dir.path() + "work/";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((work + "components").c_str(), 0700), 0);
    for (const std::string& to : {work + "errs.Error.so", work + "components/errs.Error.so"}) {
        test::writeFile(to, test::readFile(component));
    }
    // Settings that would stop the run, and a window module that is none, beside it.
    test::writeFile(work + "vutra.conf", "stall_seconds = never\n");
    test::writeFile(work + "vutra-qt.so", "not a module");
    // A silent value that does not convert: the run ends through an error report, which needs the
    // component.
    test::writeFile(dir.path() + "env.xml", envText("<silent>yes</silent>"));
    test::RunResult r;
    for (const char* how : {"unshare -Urm", "unshare -m"}) {
        r = test::run({"/bin/bash", "-c",
                       std::string(how) +
                           " bash -c 'mount -t tmpfs none /proc || exit 99; cd \"$2\" && exec \"$0\" \"$1\"' "
                           "\"$0\" \"$1\" \"$2\"",
                       bin, dir.path() + "env.xml", work},
                      test::withJobSettings({{"VUTRA_UI", "qt"},
                                             {"QT_QPA_PLATFORM", "offscreen"},
                                             {"VUTRA_CONFIG", ""},
                                             {"XDG_CONFIG_HOME", dir.path()},
                                             {"VUTRA_COMPONENTS_DIR", ""},
                                             {"ERRS_REPORT_DIR", dir.path() + "reports"}}));
        if (r.status != 99 && r.err.find("unshare:") == std::string::npos) break;
    }
    if (r.status == 99 || r.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        r.err.rfind("vutra: the program's folder cannot be known (no /proc): no settings file, component or "
                    "window module is taken from it\n",
                    0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find("no errs.Error component"), std::string::npos) << r.err;
    if (test::exists(bin.substr(0, bin.rfind('/') + 1) + "vutra-qt.so")) {
        EXPECT_NE(r.err.find("vutra: the window cannot be shown (the program's folder cannot be known);"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_FALSE(test::exists(dir.path() + "reports"));
}

// The toolkit's own warnings (here: run without XDG_RUNTIME_DIR) reach standard error only for
// whoever debugs the window, then as the program's lines. Two runs, each with the window.
TEST(Program, TheToolkitsWarningsAreForDebuggingOnly) {
    const std::string bin = VUTRA_BIN;
    if (!test::exists(bin.substr(0, bin.rfind('/') + 1) + "vutra-qt.so"))
        GTEST_SKIP() << "built without the window";
    for (const char* debug : {"", "1"}) {
        SCOPED_TRACE(std::string("VUTRA_QT_DEBUG=") + debug);
        test::TempDir dir;
        const std::string tr = dir.path() + "window.jsonl";
        test::Process window({VUTRA_BIN, dir.path() + "missing.xml"},
                             test::withJobSettings({{"VUTRA_UI", "qt"},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"XDG_RUNTIME_DIR", ""},
                                                    {"VUTRA_QT_DEBUG", debug},
                                                    {"VUTRA_TRANSCRIPT", tr}}));
        // The missing-file box waits for a click; a close by the system ends the run once it is up.
        bool boxShown = false;
        for (int i = 0; i < 300 && !boxShown; ++i) {
            boxShown = test::readFile(tr).find(R"("op":"MsgBox")") != std::string::npos;
            if (!boxShown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        window.kill(SIGTERM);
        const auto r = window.wait();
        ASSERT_TRUE(boxShown) << r.err;
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(
            r.err.find("vutra: the window: QStandardPaths: XDG_RUNTIME_DIR not set") != std::string::npos,
            *debug != '\0')
            << r.err;
        EXPECT_EQ(r.err.find("XDG_RUNTIME_DIR") != std::string::npos, *debug != '\0') << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("vutra: ", 0), 0u) << line;
    }
}

// An environment file larger than the memory the process may have: a failed load, not a report.
TEST(Program, AnEnvironmentFileThatDoesNotFitInMemoryIsAFailedLoad) {
#ifdef VUTRA_SANITIZE
    GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
    test::TempDir dir;
    const std::string env = dir.path() + "huge.xml";
    test::writeFile(env, "<env>");
    ASSERT_EQ(::truncate(env.c_str(), 4LL << 30), 0);  // sparse: takes no disk
    const auto r = test::run(
        {"/bin/bash", "-c", "ulimit -v 1048576; exec \"$0\" \"$1\"", VUTRA_BIN, env},
        test::withJobSettings({{"VUTRA_UI", "headless"}, {"ERRS_REPORT_DIR", dir.path() + "reports"}}), 60);
    EXPECT_EQ(r.status, 5) << r.err;
    // Refused by its size before any memory is asked for.
    EXPECT_NE(r.err.find("could not be read: is larger than 64 MiB\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("so no job file is read or written"), std::string::npos) << r.err;
    EXPECT_FALSE(test::exists(dir.path() + "reports"));
}

namespace {

// The I/O priority interface's values: <linux/ioprio.h> does not compile as C++ with Debian 12's
// kernel headers.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

int ioPriority(pid_t pid) {
    return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, pid));
}

// The nice value of a process, from its /proc/<pid>/stat (the 19th field).
int niceOf(pid_t pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command's name
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;
    return std::stoi(field);
}

}  // namespace

// background = 1 (the default) lowers the program's CPU priority by 10 and gives its disk access
// the idle class; 0 leaves both as its caller had them. Seen on the running program while its job
// waits for the web site, which here accepts the connection and never answers.
TEST(Program, BackgroundRunsYieldTheCpuAndTheDisk) {
    test::TempDir dir;
    const std::string dd = dir.path() + "ann/";
    ASSERT_EQ(::mkdir(dd.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dd + "updates").c_str(), 0700), 0);
    test::writeFile(dd + "vars.xml",
                    R"(<vars ftp_src="pub"><file title="T" pname="p" name="x.bin"/></vars>)");
    test::writeFile(dir.path() + "env.xml", "<env><data_dir>" + dir.path() +
                                                "</data_dir><this_user_app_data_dir>" + dd +
                                                "</this_user_app_data_dir></env>");

    // Whether this machine lets a process take the idle class at all (a sandbox may refuse).
    const bool idleAllowed =
        test::Process([] {
            return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) == 0
                       ? 0
                       : 1;
        })
            .wait()
            .status == 0;
    const int ownNice = ::getpriority(PRIO_PROCESS, 0);
    const int ownIo = ioPriority(0);

    for (const char* background : {"1", "0"}) {
        SCOPED_TRACE(std::string("background = ") + background);
        const int site = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(site, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(site, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(site, 4), 0);
        ASSERT_EQ(::getsockname(site, reinterpret_cast<sockaddr*>(&addr), &len), 0);

        test::Process vutra({VUTRA_BIN, dir.path() + "env.xml"},
                            test::withJobSettings(
                                {{"VUTRA_UI", "headless"},
                                 {"VUTRA_BACKGROUND", background},
                                 {"VUTRA_SITE_SCHEME", "http"},
                                 {"VUTRA_SITE_HOST", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}}));
        pollfd waiting{site, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "the job never asked the web site";
        const int niceSeen = niceOf(vutra.pid());
        const int ioSeen = ioPriority(vutra.pid());
        vutra.kill(SIGKILL);
        ::close(site);

        if (*background == '1') {
            EXPECT_EQ(niceSeen, std::min(ownNice + 10, 19));
            if (idleAllowed) {
                EXPECT_EQ(ioSeen >> kIoprioClassShift, kIoprioClassIdle);
            }
        } else {
            EXPECT_EQ(niceSeen, ownNice);
            EXPECT_EQ(ioSeen, ownIo);
        }
    }
}
