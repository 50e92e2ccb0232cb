// Whole reports made by real failures in child processes: the program's own silent="yes" run,
// the fallback box without the component, and crashes inside a procedure of a small probe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs `argv` headless, with no display, transcript, components or report folder but those that
// `env` gives.
vutra::test::RunResult run(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
    for (const char* v :
         {"DISPLAY", "WAYLAND_DISPLAY", "VUTRA_TRANSCRIPT", "VUTRA_COMPONENTS_DIR", "ERRS_REPORT_DIR"}) {
        env.emplace(v, "");
    }
    env.emplace("VUTRA_UI", "headless");
    return vutra::test::run(argv, vutra::test::withJobSettings(env));
}

using vutra::test::readFile;

std::vector<fs::path> reports(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// The eleven globals as the probe and the program leave them, at indent 0.
std::string globals(const std::map<std::string, std::string>& v) {
    std::string s;
    for (const char* name : {"g_strEnv", "g_strVelmoraVersion", "g_strID", "g_blnInIDE", "g_strUser",
                             "g_strDataDir", "g_strInstDir", "g_strAllUsersVelmoraDataDir",
                             "g_strThisUserVelmoraDataDir", "g_lngSilent", "g_blnSilent"}) {
        const auto it = v.find(name);
        std::string value = it != v.end() ? it->second : "";
        if (it == v.end() && (std::string(name) == "g_blnInIDE" || std::string(name) == "g_blnSilent"))
            value = "False";
        if (it == v.end() && std::string(name) == "g_lngSilent") value = "0";
        s += "<" + std::string(name) + ">" + value + "</" + name + ">\r\n";
    }
    return s;
}

std::string errorState(int number, const std::string& description, int line, const std::string& source) {
    return "<vbcsComponentID></vbcsComponentID>\r\n<vbcsHasInitialised>True</vbcsHasInitialised>\r\n"
           "<vbcsErrorNumber>" +
           std::to_string(number) +
           "</vbcsErrorNumber>\r\n"
           "<vbcsErrorDescription>" +
           description +
           "</vbcsErrorDescription>\r\n"
           "<vbcsErrorLine>" +
           std::to_string(line) +
           "</vbcsErrorLine>\r\n"
           "<vbcsErrorSource>" +
           source + "</vbcsErrorSource>\r\n";
}

class ProcessTest : public ::testing::Test {
  protected:
    vutra::test::TempDir m_tmp;
    const fs::path m_dir = fs::path(m_tmp.path()).parent_path();
    const fs::path m_reports = m_dir / "reports";
};

class ProgramRun : public ProcessTest {
  protected:
    void SetUp() override {
        m_env = (m_dir / "env.xml").string();
        std::ofstream(m_env)
            << "<env><app_ver>5.2.1</app_ver><app_id>VEL-7</app_id><user>ann &amp; &lt;bob&gt;</user>"
               "<install_dir>/opt/velmora/</install_dir><data_dir>" +
                   m_dir.string() +
                   "/data/</data_dir>"
                   "<this_user_app_data_dir>" +
                   m_dir.string() +
                   "/dd/</this_user_app_data_dir>"
                   "<all_users_app_data_dir>" +
                   m_dir.string() +
                   "/all/</all_users_app_data_dir>"
                   "<silent>yes</silent></env>\n";
    }

    std::string m_env;
};

TEST_F(ProgramRun, SilentYesEndsMainAtLine130WithTheExactReport) {
    const auto o = run({VUTRA_BIN, m_env}, {{"ERRS_REPORT_DIR", m_reports.string()}});
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status, 1);
    const auto files = reports(m_reports);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::status(m_reports).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const json doc = json::parse(readFile(files[0]));
    EXPECT_EQ(doc.at("number"), 13);
    EXPECT_EQ(doc.at("application"), "vutra");
    EXPECT_EQ(doc.at("module"), "modGlobal");
    EXPECT_EQ(doc.at("procedure"), "Main");
    EXPECT_EQ(doc.at("description"), "Type mismatch");
    EXPECT_EQ(doc.at("line"), 130);
    EXPECT_EQ(doc.at("version"), VUTRA_VERSION_TEXT);

    const std::string d = m_dir.string();
    const std::string g = globals({{"g_strVelmoraVersion", "5.2.1"},
                                   {"g_strID", "VEL-7"},
                                   {"g_strUser", "ann & <bob>"},
                                   {"g_strDataDir", d + "/data/"},
                                   {"g_strInstDir", "/opt/velmora/"},
                                   {"g_strAllUsersVelmoraDataDir", d + "/all/"},
                                   {"g_strThisUserVelmoraDataDir", d + "/dd/"}});
    const std::string expected =
        "<Variables>\r\n<LocalVariables>\r\n"
        "<kXml>{XmlElement}</kXml>\r\n<strCommandLine>" +
        m_env +
        "</strCommandLine>\r\n<strMsg></strMsg>\r\n"
        "</LocalVariables>\r\n<ModuleVariables>\r\n" +
        g +
        "<m_bInDevelopment>False</m_bInDevelopment>\r\n"
        "</ModuleVariables>\r\n<GlobalVariables>\r\n" +
        g + errorState(13, "Type mismatch", 130, "vutra") +
        "</GlobalVariables>\r\n</Variables>\r\n<Parameters>\r\n{None}</Parameters>";
    EXPECT_EQ(doc.at("report").get<std::string>(), expected);
}

// The report cannot be written (a file-size limit of nothing): the program ends there, and no
// hidden part of a report is left in the folder.
TEST_F(ProgramRun, AReportThatCannotBeWrittenLeavesNothingBehind) {
    const auto o = run({"/bin/bash", "-c", "ulimit -f 0; exec \"$0\" \"$1\"", VUTRA_BIN, m_env},
                       {{"ERRS_REPORT_DIR", m_reports.string()}});
    ASSERT_TRUE(o.exited()) << "signal " << o.signal;
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(reports(m_reports).empty());
}

TEST_F(ProgramRun, WithoutTheComponentTheFallbackBoxIsShown) {
    fs::create_directory(m_dir / "empty");
    const fs::path transcript = m_dir / "t.jsonl";
    const auto o = run({VUTRA_BIN, m_env}, {{"ERRS_REPORT_DIR", m_reports.string()},
                                            {"VUTRA_COMPONENTS_DIR", (m_dir / "empty").string()},
                                            {"VUTRA_TRANSCRIPT", transcript.string()}});
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(reports(m_reports).empty());
    std::vector<json> boxes;
    std::istringstream lines(readFile(transcript));
    for (std::string line; std::getline(lines, line);) {
        const json op = json::parse(line);
        if (op.at("op") == "MsgBox") boxes.push_back(op);
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].at("title"), "Application Error");
    EXPECT_EQ(boxes[0].at("style"), 16);
    EXPECT_EQ(
        boxes[0].at("text"),
        "vutra has encountered a problem. We are sorry for the inconvenience.\r\n\r\nModule: modGlobal\r\n"
        "Procedure: Main\r\nLine Number: 130\r\n\r\nType mismatch (13)");
}

// A component anyone could have replaced is not loaded: its code would run in the program. The
// report falls back to the box, as without the component.
TEST_F(ProgramRun, AComponentOthersCouldHaveWrittenIsNotLoaded) {
    const fs::path planted = m_dir / "planted";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(fs::path(COMPONENTS_DIR) / "errs.Error.so", planted / "errs.Error.so");
    fs::permissions(planted / "errs.Error.so", fs::perms::all);
    const auto o = run({VUTRA_BIN, m_env},
                       {{"ERRS_REPORT_DIR", m_reports.string()}, {"VUTRA_COMPONENTS_DIR", planted.string()}});
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(reports(m_reports).empty());
}

struct CrashCase {
    const char* mode;
    int number;
    const char* description;
    int line;
    const char* source;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode;
}

class Crash : public ProcessTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(Crash, IsReportedWithNumberNameAndLine) {
#ifdef VUTRA_SANITIZE
    if (std::string(GetParam().source) == "vbcsExceptionFilter" || std::string(GetParam().mode) == "oom")
        GTEST_SKIP() << "the sanitizer keeps these signals and its own allocator";
#endif
    const CrashCase& c = GetParam();
    const fs::path temp = m_dir / "partial.tmp";
    std::ofstream(temp) << "partial";
    const auto o = run({PROBE_BIN, c.mode, temp.string()},
                       {{"ERRS_REPORT_DIR", m_reports.string()}, {"VUTRA_COMPONENTS_DIR", COMPONENTS_DIR}});
    ASSERT_TRUE(o.exited()) << "signal " << o.signal;
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(fs::exists(temp)) << "the temporary file outlived the crash";
    const auto files = reports(m_reports);
    ASSERT_EQ(files.size(), 1u);
    const json doc = json::parse(readFile(files[0]));
    EXPECT_EQ(doc.at("number"), c.number);
    EXPECT_EQ(doc.at("description"), c.description);
    EXPECT_EQ(doc.at("module"), "modProbe");
    EXPECT_EQ(doc.at("procedure"), "Crash");
    EXPECT_EQ(doc.at("line"), c.line);
    const std::string expected =
        "<Variables>\r\n<LocalVariables>\r\n<lngCount>7</lngCount>\r\n<strWhat>fault ahead</strWhat>\r\n"
        "</LocalVariables>\r\n<ModuleVariables>\r\n<m_lngProbe>42</m_lngProbe>\r\n</ModuleVariables>\r\n"
        "<GlobalVariables>\r\n" +
        globals({}) + errorState(c.number, c.description, c.line, c.source) +
        "</GlobalVariables>\r\n</Variables>\r\n<Parameters>\r\n<sMode>" + c.mode +
        "</sMode>\r\n</Parameters>";
    EXPECT_EQ(doc.at("report").get<std::string>(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Probe, Crash,
    ::testing::Values(CrashCase{"segv", 10005, "Access Violation", 10, "vbcsExceptionFilter"},
                      CrashCase{"intdiv", 10132, "Integer Divide By Zero", 15, "vbcsExceptionFilter"},
                      CrashCase{"overflow", 10237, "Stack Overflow", 20, "vbcsExceptionFilter"},
                      CrashCase{"chain", 10132, "Integer Divide By Zero", 25, "vbcsExceptionFilter"},
                      CrashCase{"raise", 5, "Invalid procedure call or argument", 30, "vutra"},
                      CrashCase{"oom", 7, "Out of memory", 40, "vutra"}),
    [](const auto& p) { return std::string(p.param.mode); });

TEST_F(ProcessTest, FaultOutsideEveryProcedureEndsWithoutReport) {
#ifdef VUTRA_SANITIZE
    GTEST_SKIP() << "the sanitizer keeps these signals";
#endif
    const fs::path temp = m_dir / "partial.tmp";
    std::ofstream(temp) << "partial";
    const auto o = run({PROBE_BIN, "nohandler", temp.string()},
                       {{"ERRS_REPORT_DIR", m_reports.string()}, {"VUTRA_COMPONENTS_DIR", COMPONENTS_DIR}});
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(reports(m_reports).empty());
}

// The component fails to save (its folder is a file): the program ends there, with no second
// report and no box.
TEST_F(ProcessTest, FailureInsideTheComponentEndsTheProgram) {
    std::ofstream(m_reports) << "not a folder";
    const fs::path transcript = m_dir / "t.jsonl";
    const auto o = run({PROBE_BIN, "raise"}, {{"ERRS_REPORT_DIR", m_reports.string()},
                                              {"VUTRA_COMPONENTS_DIR", COMPONENTS_DIR},
                                              {"VUTRA_TRANSCRIPT", transcript.string()}});
    ASSERT_TRUE(o.exited());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(readFile(transcript).find("MsgBox"), std::string::npos);
    EXPECT_EQ(readFile(m_reports), "not a folder");
}

}  // namespace
