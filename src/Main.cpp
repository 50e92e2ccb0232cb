#include "Main.h"

#include <string>

#include "errors/Dump.h"
#include "errors/Support.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"
#include "window/JobFiles.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

constexpr const char* kCrLf = "\r\n";

}  // namespace

void Main() {
    xml::XmlPtr kXml;
    std::string strCommandLine;
    std::string strMsg;
    auto proc = modGlobalProcedure("Main", [&] { return VUTRA_DUMP(kXml, strCommandLine, strMsg); });
    proc.at(5);
    vbcsInitialise();
    proc.at(10);
    g_blnInIDE = InDevelopment();
    proc.at(15);
    if (g_blnInIDE) {
        proc.at(20);
        strCommandLine = settings().devEnvPath;
    } else {
        proc.at(30);
        strCommandLine = programArguments();
    }
    proc.at(40);
    if (!FileExists(strCommandLine)) {
        proc.at(45);
        strMsg = "The environment file which tells the downloader where to save files is missing.  Please";
        proc.at(50);
        strMsg += std::string(kCrLf) + "write us at " + settings().supportEmail;
        proc.at(55);
        strMsg += std::string(" and we will repair the problem.  Thank you.") + kCrLf;
        proc.at(60);
        ui::frontEnd().msgBox(strMsg, ui::kMsgNoIcon, "Missing Environment File");
        // The box is for the user; the log says what was looked for.
        ui::frontEnd().notice(strCommandLine.empty()
                                  ? "no environment file was named on the command line. Try 'vutra --help'."
                                  : "the environment file \"" + strCommandLine +
                                        "\" was not found. Try 'vutra --help'.");
        proc.at(65);
        return;
    }
    proc.at(75);
    kXml = xml::XmlElement::create();
    proc.at(85);
    if (!kXml->LoadFromFile(trimSpaces(strCommandLine))) {
        // Start-up goes on with empty values, as ever; the log says why they are empty.
        ui::frontEnd().notice("the environment file \"" + trimSpaces(strCommandLine) +
                              "\" could not be read: " + kXml->fileFailure());
    }
    proc.at(90);
    g_strVelmoraVersion = kXml->GetItem("app_ver");
    proc.at(95);
    g_strID = kXml->GetItem("app_id");
    proc.at(100);
    g_strUser = kXml->GetItem("user");
    proc.at(105);
    g_strInstDir = kXml->GetItem("install_dir");
    proc.at(110);
    g_strDataDir = kXml->GetItem("data_dir");
    proc.at(115);
    g_strThisUserVelmoraDataDir = kXml->GetItem("this_user_app_data_dir");
    // One run per data folder, decided before any window: a deferred run shows none.
    jobfiles::holdDataFolder(g_strThisUserVelmoraDataDir);
    proc.at(120);
    g_strAllUsersVelmoraDataDir = kXml->GetItem("all_users_app_data_dir");
    proc.at(125);
    if (kXml->HasItem("silent")) {
        proc.at(130);
        g_blnSilent = textToBoolean(kXml->GetItem("silent"));
    }
    proc.at(140);
    kXml->AddChild("command_line", strCommandLine);
    proc.at(145);
    g_strEnv = kXml->GetXml();
    proc.at(155);
    kXml.reset();
    proc.at(160);
    frmDownloader::instance().Show();
}

int jobExitStatus() {
    return frmDownloader::instance().exitStatus();
}

}  // namespace vutra
