// The HTTP update job: the same instructions fetched from the web site's update folder.

#include <sys/stat.h>

#include <cerrno>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "platform/net/NetText.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"
#include "window/JobFiles.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

automation::Variant objectValue(std::shared_ptr<automation::Object> object) {
    return automation::Variant(std::move(object));
}

// Creates the last level of the folder; its parent must exist.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) raiseError(errno == ENOENT ? 76 : 75);
}

}  // namespace

void frmDownloader::DownloadHTTP() {
    std::string strSource, strDest, strTmpDir, strPathFile;
    xml::XmlPtr kxmlVars, kxmlNodeVariance, kxmlNode;
    int32_t lngVarsVersion = 0;
    int16_t i = 0;
    int32_t lngSuccess = 0, lngLastStatus = 0;
    xml::XmlPtr kXml, kxmlUpdate, katNode;
    std::string strUpdateFile, strVarsDownloadedFile, strFileName, strCookieDir;
    jobfiles::EntryRows rows;
    Procedure proc{"frmDownloader", "DownloadHTTP", [this] { return vbcsModuleVariables(); }, [&] {
                       return dump("strSource", strSource) + dump("strDest", strDest) + dump("strTmpDir", strTmpDir) +
                              dump("strPathFile", strPathFile) + dump("kxmlVars", objectValue(kxmlVars)) +
                              dump("kxmlNodeVariance", objectValue(kxmlNodeVariance)) +
                              dump("kxmlNode", objectValue(kxmlNode)) + dump("lngVarsVersion", lngVarsVersion) +
                              dump("i", i) + dump("lngSuccess", lngSuccess) + dump("lngLastStatus", lngLastStatus) +
                              dump("kXml", objectValue(kXml)) + dump("kxmlUpdate", objectValue(kxmlUpdate)) +
                              dump("katNode", objectValue(katNode)) + dump("strUpdateFile", strUpdateFile) +
                              dump("strVarsDownloadedFile", strVarsDownloadedFile) +
                              dump("strFileName", strFileName) + dump("strCookieDir", strCookieDir);
                   }};
    const std::string& DD = g_strThisUserVelmoraDataDir;
    const jobfiles::JobFolderScope jobFolder(DD);

    // The end of every path.
    const auto finish = [&] {
        proc.at(1400);
        SetTopMost(false);
        proc.at(1405);
        m_kxmlErrors.reset();
        katNode.reset();
        kXml.reset();
        kxmlNode.reset();
        kxmlVars.reset();
        kxmlNodeVariance.reset();
        proc.at(1410);
        if (m_katHttp) m_katHttp->setEvents(nullptr);
        m_katHttp.reset();
        proc.at(1415);
        CloseWindow();
        tellJobEnd();
    };

    // Step 6: the update flag file and the end message.
    const auto report = [&] {
        proc.at(1300);
        SetStatusText("");
        proc.at(1305);
        kxmlUpdate = xml::XmlElement::create();
        proc.at(1310);
        kxmlUpdate->SetTag("upd");
        proc.at(1315);
        kxmlUpdate->AddChild("update", lngSuccess == 1 ? "1" : "0");
        proc.at(1320);
        kxmlUpdate->SaveToFile(strUpdateFile);
        proc.at(1325);
        kxmlUpdate.reset();
        proc.at(1330);
        if (!g_blnSilent) {
            proc.at(1335);
            if (lngSuccess) {
                proc.at(1340);
                ui::frontEnd().msgBox("The files were downloaded successfully.  Velmora will be upgraded upon exiting.",
                                      ui::kMsgInformation, "Complete");
            } else {
                proc.at(1350);
                ui::frontEnd().msgBox(
                    "The files requested by Velmora were not found.  The incident has been reported to the Velmora "
                    "development team.",
                    ui::kMsgInformation, "No files downloaded.");
            }
        }
        proc.at(1360);
        SetWindowVisible(false);
    };

    // Step 1: the window.
    proc.at(840);
    SetWindowVisible(false);
    proc.at(845);
    if (!g_blnSilent) {
        proc.at(850);
        SetTopMost(true);
        proc.at(855);
        MatchProgressColour();
        proc.at(860);
        ShowWindowModeless();
        proc.at(865);
        SetWindowVisible(true);
    } else {
        proc.at(875);
        SetTopMost(false);
        proc.at(880);
        MatchProgressColour();
    }

    // Step 2: preparation.
    proc.at(885);
    if (!g_blnSilent) {
        proc.at(890);
        SetStatusText("Initializing...");
        proc.at(895);
        RefreshStatus();
    }
    proc.at(900);
    m_blnAbort = false;
    proc.at(905);
    strTmpDir = DD + jobfiles::kTmpFolder;
    proc.at(910);
    strPathFile = DD + jobfiles::kInstructions;
    proc.at(915);
    if (!g_blnSilent) RefreshWindow();
    proc.at(920);
    strUpdateFile = DD + jobfiles::kUpdateFlag;
    proc.at(925);
    {
        int32_t trials = jobfiles::kDeleteTrials;
        DoKillFile(strUpdateFile, trials);
    }
    proc.at(930);
    strVarsDownloadedFile = DD + jobfiles::kResults;
    proc.at(935);
    {
        int32_t trials = jobfiles::kDeleteTrials;
        DoKillFile(strVarsDownloadedFile, trials);
    }
    proc.at(940);
    m_kxmlErrors = xml::XmlElement::create();
    proc.at(945);
    m_kxmlErrors->LoadFromText("<errors></errors>");

    // Step 3: the download instructions.
    proc.at(950);
    if (!g_blnSilent) {
        proc.at(955);
        SetStatusText("Reading download instructions...");
        proc.at(960);
        RefreshStatus();
    }
    proc.at(965);
    kxmlVars = xml::XmlElement::create();
    proc.at(970);
    kxmlVars->LoadFromFile(strPathFile);
    proc.at(975);
    kxmlVars->GoToRoot();
    proc.at(980);
    lngVarsVersion = jobfiles::instructionsVersion(*kxmlVars);
    proc.at(985);
    kxmlNode = kxmlVars->NextWithTag(nullptr, "file");
    proc.at(990);
    if (!kxmlNode) {
        proc.at(995);
        if (!g_blnSilent) {
            ui::frontEnd().msgBox("The downloader found no files in the list to download.", ui::kMsgNoIcon,
                                  "No files found");
        }
        m_summary.stopped("no file entries in " + strPathFile + " (missing, unreadable or empty)");
        proc.at(1000);
        return finish();
    }
    proc.at(1005);
    while (kxmlNode) {
        proc.at(1010);
        strFileName = kxmlNode->GetValue("title");
        proc.at(1015);
        if (!strFileName.empty()) {
            proc.at(1020);
            rows.add(kxmlNode, CompletedEntryCount());
            AddCompletedEntry(strFileName);
        }
        proc.at(1025);
        kxmlNode = kxmlVars->NextWithTag(kxmlNode, "file");
        proc.at(1030);
        YieldToWindow();
    }
    proc.at(1035);
    RefreshWindow();

    // Step 4: setting up the download loop.
    proc.at(1040);
    kxmlVars->GoToRoot();
    proc.at(1045);
    kxmlNodeVariance = kxmlVars->GetFirstChild();
    proc.at(1050);
    if (!kxmlNodeVariance) {
        proc.at(1055);
        report();
        return finish();
    }
    proc.at(1060);
    i = 0;
    proc.at(1065);
    lngSuccess = 0;
    proc.at(1070);
    if (CompletedEntryCount() > 0) SelectCompletedEntry(0);
    proc.at(1075);
    lngLastStatus = 0;
    proc.at(1080);
    strCookieDir = g_strDataDir + jobfiles::kCookieFolder;
    proc.at(1085);
    if (!FolderExists(strCookieDir)) {
        proc.at(1090);
        makeFolder(strCookieDir);
    }
    proc.at(1095);
    m_katHttp = std::make_shared<net::HttpClient>();
    m_katHttp->setEvents(static_cast<net::HttpEvents*>(this));
    proc.at(1100);
    m_katHttp->SetConnection("Keep-Alive");
    proc.at(1105);
    m_katHttp->SetNumeric(5);
    proc.at(1110);
    m_katHttp->SetNumeric(100);
    proc.at(1115);
    m_katHttp->SetCookieFolder(strCookieDir);
    proc.at(1120);
    m_katHttp->SetNumeric(1);
    proc.at(1125);
    m_katHttp->SetNumeric(1);

    // Step 5: the download loop over the root's child elements.
    bool more = true;
    while (more) {
        // Only "file" entries are downloads; any other element is passed over.
        proc.at(1130);
        if (kxmlNodeVariance->GetTag() == "file") {
            const auto row = rows.rowOf(*kxmlNodeVariance);
            proc.at(1135);
            SetFileProgress(0);
            proc.at(1140);
            SetStatusText("Retrieving " + kxmlNodeVariance->GetValue("title") + "...");
            proc.at(1145);
            strFileName = kxmlNodeVariance->GetValue("name");
            proc.at(1150);
            strSource = settings().siteScheme + "://" + settings().siteHost + "/files/updates/" +
                        net::encodePath(strFileName);
            proc.at(1155);
            strDest = DD + jobfiles::kUpdatesFolder + strFileName;
            proc.at(1160);
            if (const auto problem = jobfiles::entryNameProblem(strFileName); !problem.empty()) {
                lngSuccess = m_katHttp->RefuseTransfer(strSource, strDest, "Refused to download: " + problem);
            } else {
                if (const auto sha = jobfiles::expectedSha256(*kxmlNodeVariance)) m_katHttp->SetExpectedSha256(*sha);
                lngSuccess = m_katHttp->Download(strSource, strDest);
            }
            proc.at(1165);
            if (lngSuccess) {
                proc.at(1170);
                if (row) MarkCompletedEntry(*row, true);
                proc.at(1175);
                kxmlNodeVariance->PutValue("downloaded", "1");
                m_summary.entry(true, {}, {}, {});
            } else {
                proc.at(1185);
                if (g_blnInIDE) {
                    proc.at(1190);
                    ui::frontEnd().msgBox(m_katHttp->GetLastErrorText(), ui::kMsgCritical, "Download Error");
                }
                proc.at(1195);
                kxmlNodeVariance->PutValue("downloaded", "0");
                m_summary.entry(false, kxmlNodeVariance->GetValue("title"), strFileName,
                                m_katHttp->GetLastErrorText());
            }
            proc.at(1200);
            if (i == INT16_MAX) raiseError(6);
            ++i;
            proc.at(1205);
            // The highlight moves to the next row, and stays on the last one at the end.
            if (row) SelectCompletedEntry(*row + 1 < CompletedEntryCount() ? *row + 1 : *row);
            proc.at(1210);
            RefreshWindow();
            proc.at(1215);
            YieldToWindow();
            proc.at(1220);
            if (m_blnAbort) {
                proc.at(1225);
                return finish();
            }
        }
        proc.at(1230);
        more = kxmlNodeVariance->MoveToNextSibling() != 0;
    }
    proc.at(1235);
    m_katHttp->setEvents(nullptr);
    m_katHttp.reset();
    proc.at(1240);
    SetStatusText("Saving results...");
    proc.at(1245);
    RefreshStatus();
    proc.at(1250);
    kxmlVars->GoToRoot();
    proc.at(1255);
    kxmlVars->SaveToFile(strVarsDownloadedFile);

    report();
    finish();
}

}  // namespace vutra
