// The window's operations and events through the headless front end and its transcript. Every
// scenario runs in a forked child, since the ways out (Cancel, the close box, an error handler)
// end the process; the parent checks the exit status and the transcript.

#include "window/frmDownloader.h"

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/fs/Exit.h"
#include "platform/net/FtpClient.h"
#include "platform/ui/FrontEnd.h"
#include "platform/ui/headless/HeadlessFrontEnd.h"
#include "startup/Globals.h"

namespace vutra {
namespace {

using json = nlohmann::json;
using Body = std::function<void(frmDownloader&)>;

struct ChildRun {
    int status = -1;
    std::vector<json> transcript;
    std::string err;
};

// Runs body in a child with the given environment, after the window is shown on a headless front
// end that writes a transcript. A body that returns ends the child with status 0.
ChildRun runWindow(const std::map<std::string, std::string>& env, const Body& body, bool silent = false) {
    test::TempDir dir;
    const std::string transcript = dir.path() + "transcript.jsonl";
    const std::string noComponents = dir.path() + "components/";
    const auto child = [&] {
        // Without the report component a failure is shown as a message box, so it lands in the
        // transcript.
        ::setenv("VUTRA_COMPONENTS_DIR", noComponents.c_str(), 1);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        g_blnSilent = silent;
        ui::setFrontEnd(std::make_unique<ui::HeadlessFrontEnd>());
        ui::frontEnd().writeTranscript(transcript);
        ui::installCloseSignals();
        frmDownloader& form = frmDownloader::instance();
        form.Show();
        body(form);
        endProgram(0);
        return 0;
    };
    const test::RunResult ended = test::Process(child).wait();
    ChildRun result;
    result.status = ended.status;
    for (const std::string& line : test::readLines(transcript))
        result.transcript.push_back(json::parse(line));
    result.err = ended.err;
    return result;
}

std::vector<std::string> ops(const ChildRun& run) {
    std::vector<std::string> out;
    for (const json& j : run.transcript) out.push_back(j.at("op").get<std::string>());
    return out;
}

json opLine(const std::string& op, const std::string& key, const json& value) {
    return json{{"op", op}, {key, value}};
}

net::FtpEvents& ftp(frmDownloader& form) {
    return form;
}
net::HttpEvents& http(frmDownloader& form) {
    return form;
}

// ---- Ending the program from inside a job -------------------------------------------------

struct EndCase {
    const char* name;
    std::map<std::string, std::string> env;
    Body body;
    std::vector<std::string> expectedOps;  // the whole transcript
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowEnds : public testing::TestWithParam<EndCase> {};

TEST_P(WindowEnds, WithStatusTwoAndNothingAfterTheClose) {
    const EndCase& c = GetParam();
    const ChildRun run = runWindow(c.env, c.body);
    EXPECT_EQ(run.status, kExitCancelled) << run.err;
    EXPECT_EQ(ops(run), c.expectedOps);
}

void progressEvents(frmDownloader& form) {
    form.m_katFTP = std::make_shared<net::FtpClient>();
    int32_t abort = 0;
    for (int32_t pct : {10, 30, 60, 100}) {
        ftp(form).AbortCheck(abort);
        ftp(form).GetProgress(pct);
    }
    std::_Exit(9);  // the click never came
}

const EndCase kEndCases[] = {
    // While the list is still being read: no client yet, only the close.
    {"CancelBeforeClientExists",
     {{"VUTRA_HEADLESS_CANCEL_AT", "2"}},
     [](frmDownloader& form) {
         form.AddCompletedEntry("Core library");
         YieldToWindow();
         YieldToWindow();
         std::_Exit(9);
     },
     {"ShowWindowModeless", "AddCompletedEntry", "CloseWindow"}},
    {"CancelWithClientNotConnected",
     {{"VUTRA_HEADLESS_CANCEL_AT", "1"}},
     [](frmDownloader& form) {
         form.m_katFTP = std::make_shared<net::FtpClient>();
         YieldToWindow();
         std::_Exit(9);
     },
     {"ShowWindowModeless", "CloseWindow"}},
    // The close box during a transfer behaves like Cancel: the window is closed by the logic.
    {"CloseBoxDuringTransfer",
     {{"VUTRA_HEADLESS_CLOSE_AT_PERCENT", "30"}},
     progressEvents,
     {"ShowWindowModeless", "SetFileProgress", "SetTitleText", "SetFileProgress", "SetTitleText",
      "CloseWindow"}},
    {"CancelDuringTransfer",
     {{"VUTRA_HEADLESS_CANCEL_AT_PERCENT", "60"}},
     progressEvents,
     {"ShowWindowModeless", "SetFileProgress", "SetTitleText", "SetFileProgress", "SetTitleText",
      "SetFileProgress", "SetTitleText", "CloseWindow"}},
    // The abort flag seen by the FTP abort event ends the program from inside the transfer.
    {"FtpAbortEventWithFlagSet",
     {},
     [](frmDownloader& form) {
         form.m_katFTP = std::make_shared<net::FtpClient>();
         form.m_blnAbort = true;
         int32_t abort = 0;
         ftp(form).AbortCheck(abort);
         std::_Exit(9);
     },
     {"ShowWindowModeless", "CloseWindow"}},
    // Ctrl-C and SIGHUP are the user's close; SIGTERM the system's, which closes without Cancel.
    {"CtrlC",
     {},
     [](frmDownloader&) {
         std::raise(SIGINT);
         YieldToWindow();
         std::_Exit(9);
     },
     {"ShowWindowModeless", "CloseWindow"}},
    {"Hangup",
     {},
     [](frmDownloader&) {
         std::raise(SIGHUP);
         YieldToWindow();
         std::_Exit(9);
     },
     {"ShowWindowModeless", "CloseWindow"}},
    {"Terminate",
     {},
     [](frmDownloader&) {
         std::raise(SIGTERM);
         YieldToWindow();
         std::_Exit(9);
     },
     {"ShowWindowModeless"}},
};

INSTANTIATE_TEST_SUITE_P(Window, WindowEnds, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

TEST(Window, ClosesOtherThanTheUsersGoOn) {
    const ChildRun run = runWindow({}, [](frmDownloader& form) {
        form.m_katFTP = std::make_shared<net::FtpClient>();
        int16_t cancel = 0;
        // Mode 1 is the program's own close: it goes on, and nothing is cancelled.
        form.Form_QueryUnload(cancel, ui::kUnloadProgram);
        if (cancel != 0 || form.m_blnAbort) std::_Exit(10);
        form.Form_QueryUnload(cancel, ui::kUnloadSystem);
        if (cancel != 0 || form.m_blnAbort) std::_Exit(11);
    });
    EXPECT_EQ(run.status, 0) << run.err;
}

// ---- Progress and titles ------------------------------------------------------------------

TEST(Window, ProgressOfHundredSetsStripAndTitle) {
    const ChildRun run = runWindow({}, [](frmDownloader& form) {
        ftp(form).GetProgress(100);
        http(form).PercentDone(7);
        http(form).PercentDone(100);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<json> expected = {
        json{{"op", "ShowWindowModeless"}},
        opLine("SetFileProgress", "percent", 100),
        opLine("SetTitleText", "text", "100% Complete"),
        opLine("SetFileProgress", "percent", 7),
        opLine("SetTitleText", "text", "7% Complete"),
        opLine("SetFileProgress", "percent", 100),
        opLine("SetTitleText", "text", "100% Complete"),
    };
    EXPECT_EQ(run.transcript, expected);
}

TEST(Window, SilentRunHidesOnLoadAndStillWritesTitles) {
    const ChildRun run = runWindow(
        {},
        [](frmDownloader& form) {
            for (int32_t pct : {5, 6, 7}) ftp(form).GetProgress(pct);
        },
        /*silent=*/true);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> titles;
    for (const json& j : run.transcript) {
        if (j["op"] == "SetTitleText") titles.push_back(j["text"]);
    }
    EXPECT_EQ(ops(run).at(1), "SetWindowVisible");
    EXPECT_EQ(run.transcript.at(1)["on"], false);
    EXPECT_EQ(titles, (std::vector<std::string>{"5% Complete", "6% Complete", "7% Complete"}));
}

TEST(Window, EventsYieldOnlyWhereTheyShould) {
    // A click due at the first yield: the HTTP progress event must not yield, its abort event must.
    const ChildRun run = runWindow({{"VUTRA_HEADLESS_CANCEL_AT", "1"}}, [](frmDownloader& form) {
        http(form).PercentDone(50);
        form.m_blnAbort = true;
        int32_t abort = 0;
        // The HTTP abort event sets the flag for the component and yields, which clicks Cancel.
        http(form).AbortCheck(abort);
        std::_Exit(9);
    });
    EXPECT_EQ(run.status, kExitCancelled) << run.err;
    EXPECT_EQ(ops(run), (std::vector<std::string>{"ShowWindowModeless", "SetFileProgress", "SetTitleText",
                                                  "CloseWindow"}));
}

TEST(Window, HttpAbortEventAsksTheComponentToStop) {
    const ChildRun run = runWindow({}, [](frmDownloader& form) {
        int32_t abort = 0;
        http(form).AbortCheck(abort);
        if (abort != 0) std::_Exit(10);
        form.m_blnAbort = true;
        http(form).AbortCheck(abort);
        if (abort != 1) std::_Exit(11);
    });
    EXPECT_EQ(run.status, 0) << run.err;
}

// ---- Overflow of the progress value ------------------------------------------------------

struct OverflowCase {
    const char* name;
    bool viaHttp;
    int32_t pctDone;
    int expectedStatus;
};

void PrintTo(const OverflowCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressConversion : public testing::TestWithParam<OverflowCase> {};

TEST_P(ProgressConversion, BeyondSixteenBitsIsAnOverflowReportedAtItsLine) {
    const OverflowCase& c = GetParam();
    const ChildRun run = runWindow({}, [&](frmDownloader& form) {
        if (c.viaHttp) {
            http(form).PercentDone(c.pctDone);
        } else {
            ftp(form).GetProgress(c.pctDone);
        }
    });
    EXPECT_EQ(run.status, c.expectedStatus) << run.err;
    std::string all = run.err;
    for (const json& j : run.transcript) all += j.dump();
    if (c.expectedStatus == kExitError) {
        // Nothing was set before the failure, and the report names the handler and the line.
        for (const json& j : run.transcript) EXPECT_NE(j["op"], "SetFileProgress");
        EXPECT_NE(all.find(c.viaHttp ? "m_katHttp_PercentDone" : "m_katFTP_GetProgress"), std::string::npos)
            << all;
        EXPECT_NE(all.find(c.viaHttp ? "1700" : "1625"), std::string::npos) << all;
        EXPECT_NE(all.find("Overflow"), std::string::npos) << all;
    } else {
        EXPECT_NE(all.find(std::to_string(c.pctDone) + "% Complete"), std::string::npos) << all;
    }
}

const OverflowCase kOverflowCases[] = {
    {"FtpLargest16Bit", false, 32767, 0},
    {"FtpSmallest16Bit", false, -32768, 0},
    {"FtpJustAbove", false, 32768, kExitError},
    {"FtpJustBelow", false, -32769, kExitError},
    {"FtpLargest32Bit", false, INT32_MAX, kExitError},
    {"HttpJustAbove", true, 32768, kExitError},
};

INSTANTIATE_TEST_SUITE_P(Window, ProgressConversion, testing::ValuesIn(kOverflowCases),
                         [](const testing::TestParamInfo<OverflowCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- Module dump and the program's own close ---------------------------------------------

TEST(Window, ModuleVariablesDumpTheFourMembersInOrder) {
    frmDownloader& form = frmDownloader::instance();
    form.m_katFTP = std::make_shared<net::FtpClient>();
    const std::string text = form.vbcsModuleVariables();
    form.m_katFTP.reset();
    size_t at = 0;
    for (const char* name : {"m_katHttp", "m_katFTP", "m_blnAbort", "m_kxmlErrors"}) {
        const size_t found = text.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " in " << text;
        at = found + 1;
    }
    EXPECT_NE(text.find("FtpClient"), std::string::npos) << text;
}

TEST(Window, ProgramCloseUnloadsAndTheLoopEnds) {
    const ChildRun run = runWindow({}, [](frmDownloader& form) {
        form.AddCompletedEntry("a");
        form.AddCompletedEntry("b");
        if (form.CompletedEntryCount() != 2) std::_Exit(10);
        form.MarkCompletedEntry(1, true);
        form.CloseWindow();
        if (ui::frontEnd().windowLoaded()) std::_Exit(11);
        std::_Exit(ui::frontEnd().run());
    });
    EXPECT_EQ(run.status, kExitDone) << run.err;
    EXPECT_EQ(run.transcript.back(), (json{{"op", "CloseWindow"}}));
}

}  // namespace
}  // namespace vutra
