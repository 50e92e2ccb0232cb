// The FTP update job: the program's main work, run by the window's first activation.

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "platform/fs/Files.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"
#include "window/JobFiles.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

constexpr const char* kCrLf = "\r\n";

automation::Variant objectValue(std::shared_ptr<automation::Object> object) {
    return automation::Variant(std::move(object));
}

// The job's message boxes are not shown in silent operation.
void jobMsgBox(const std::string& text, int style, const std::string& title) {
    if (!g_blnSilent) ui::frontEnd().msgBox(text, style, title);
}

// The 16-bit entry counter: past 32767 is an overflow.
void increment(int16_t& i) {
    if (i == INT16_MAX) raiseError(6);
    ++i;
}

}  // namespace

void frmDownloader::DownloadFTPWithPName() {
    using jobfiles::EntryRows;
    std::string strTmpDir, strPathFile, strSrcFTP, strSource, strDest, sReceive, strFileName;
    std::string strVarsDownloadedFile, sMsg;
    xml::XmlPtr kxmlVars, kxmlNodeVariance, kxmlNode, kXml, katNode, kxmlFTP, kxmlInet;
    int16_t i = 0, iRetry = 0;
    int32_t lngSuccess = 0, lngVarsVersion = 0;
    EntryRows rows;
    int32_t downloaded = 0;
    Procedure proc{"frmDownloader", "DownloadFTPWithPName", [this] { return vbcsModuleVariables(); }, [&] {
                       return dump("strTmpDir", strTmpDir) + dump("strPathFile", strPathFile) +
                              dump("kxmlVars", objectValue(kxmlVars)) +
                              dump("kxmlNodeVariance", objectValue(kxmlNodeVariance)) +
                              dump("kxmlNode", objectValue(kxmlNode)) + dump("kXml", objectValue(kXml)) +
                              dump("strSrcFTP", strSrcFTP) + dump("strSource", strSource) +
                              dump("strDest", strDest) + dump("sReceive", sReceive) + dump("i", i) +
                              dump("lngSuccess", lngSuccess) + dump("katNode", objectValue(katNode)) +
                              dump("strFileName", strFileName) +
                              dump("strVarsDownloadedFile", strVarsDownloadedFile) +
                              dump("lngVarsVersion", lngVarsVersion) + dump("kxmlFTP", objectValue(kxmlFTP)) +
                              dump("kxmlInet", objectValue(kxmlInet)) + dump("iRetry", iRetry) +
                              dump("sMsg", sMsg);
                   }};
    const std::string& DD = g_strThisUserVelmoraDataDir;
    const jobfiles::JobFolderScope jobFolder(DD);

    // The end of every path: drop top-most, save recorded errors, release, unload.
    const auto finish = [&] {
        proc.at(760);
        if (!g_blnSilent) SetTopMost(false);
        proc.at(765);
        if (xml::deref(m_kxmlErrors).ChildCount() > 0) {
            proc.at(770);
            if (m_kxmlErrors->SaveToFile(DD + jobfiles::kFtpErrors, true)) {
                m_summary.errorsFile(DD + jobfiles::kFtpErrors);
            }
            proc.at(775);
            YieldToWindow();
        }
        proc.at(780);
        m_kxmlErrors.reset();
        katNode.reset();
        kXml.reset();
        kxmlNode.reset();
        proc.at(785);
        if (m_katFTP) m_katFTP->setEvents(nullptr);
        m_katFTP.reset();
        kxmlVars.reset();
        kxmlNodeVariance.reset();
        proc.at(790);
        CloseWindow();
        tellJobEnd();
    };

    // Step 1: the window.
    proc.at(65);
    m_kxmlErrors = xml::XmlElement::create();
    proc.at(70);
    m_kxmlErrors->SetTag("errs");
    proc.at(75);
    SetWindowVisible(true);
    proc.at(80);
    if (g_blnSilent) {
        proc.at(85);
        MinimizeWindow();
    } else {
        proc.at(90);
        SetTopMost(true);
    }
    proc.at(95);
    MatchProgressColour();
    proc.at(100);
    if (!g_blnSilent) {
        proc.at(105);
        ShowWindowModeless();
        proc.at(110);
        SetWindowVisible(true);
    }

    // Step 2: preparation.
    proc.at(115);
    if (!g_blnSilent) {
        proc.at(120);
        SetStatusText("Initializing...");
        proc.at(125);
        RefreshStatus();
    }
    proc.at(130);
    m_blnAbort = false;
    proc.at(135);
    strTmpDir = DD + jobfiles::kTmpFolder;
    proc.at(140);
    strPathFile = DD + jobfiles::kInstructions;
    proc.at(145);
    if (!g_blnSilent) RefreshWindow();
    proc.at(150);
    strVarsDownloadedFile = DD + jobfiles::kResults;
    proc.at(155);
    {
        int32_t trials = jobfiles::kDeleteTrials;
        DoKillFile(strVarsDownloadedFile, trials);
    }

    // Step 3: the download instructions.
    proc.at(160);
    if (!g_blnSilent) {
        proc.at(165);
        SetStatusText("Reading download instructions...");
        proc.at(170);
        RefreshStatus();
    }
    proc.at(175);
    kxmlVars = xml::XmlElement::create();
    proc.at(180);
    kxmlVars->LoadFromFile(strPathFile);
    proc.at(185);
    kxmlVars->GoToRoot();
    proc.at(190);
    lngVarsVersion = jobfiles::instructionsVersion(*kxmlVars);
    proc.at(195);
    strSrcFTP = kxmlVars->GetValue("ftp_src");
    proc.at(200);
    kxmlNode = kxmlVars->NextWithTag(nullptr, "file");
    proc.at(205);
    if (!kxmlNode) {
        proc.at(210);
        jobMsgBox("The downloader found no files in the list to download.", ui::kMsgNoIcon, "No files found");
        m_summary.stopped("no file entries in " + strPathFile + " (missing, unreadable or empty)");
        proc.at(215);
        return finish();
    }
    proc.at(220);
    while (kxmlNode) {
        proc.at(225);
        strFileName = kxmlNode->GetValue("title");
        proc.at(230);
        if (!strFileName.empty()) {
            proc.at(235);
            rows.add(kxmlNode, CompletedEntryCount());
            AddCompletedEntry(strFileName);
        }
        proc.at(240);
        kxmlNode = kxmlVars->NextWithTag(kxmlNode, "file");
        proc.at(245);
        YieldToWindow();
    }
    proc.at(250);
    RefreshWindow();

    // Step 4: the credentials document, at most ten fetches 200 ms apart.
    proc.at(255);
    kxmlInet = xml::XmlElement::create();
    proc.at(260);
    iRetry = 0;
    do {
        proc.at(265);
        kxmlFTP = kxmlInet->FetchFromUrl(settings().siteHost + "/oth/sec/ftp.xml");
        proc.at(270);
        ++iRetry;
        proc.at(275);
        fs::sleepMilliseconds(200);
        proc.at(280);
        YieldToWindow();
        proc.at(285);
    } while (!kxmlFTP && iRetry < 10);
    proc.at(290);
    if (!kxmlFTP) {
        proc.at(295);
        if (!g_blnSilent) {
            proc.at(300);
            sMsg = "";
            proc.at(305);
            sMsg += std::string("Velmora downloader is trying to connect to the internet but cannot.  Please ") + kCrLf;
            proc.at(310);
            sMsg += std::string("make sure you are connected to the internet and that you have granted the ") + kCrLf;
            proc.at(315);
            sMsg += std::string("Velmora downloader, 'vutra.exe', permission to access the internet.  Thank you. ") +
                    kCrLf;
            proc.at(320);
            ui::frontEnd().msgBox(sMsg, ui::kMsgNoIcon, "Cannot Access Internet");
        }
        m_summary.stopped("the credentials document could not be fetched from " + settings().siteScheme + "://" +
                          settings().siteHost + "/oth/sec/ftp.xml");
        proc.at(325);
        kxmlInet.reset();
        proc.at(330);
        return finish();
    }
    proc.at(335);
    kxmlInet.reset();
    proc.at(340);
    sReceive = kxmlFTP->GetXml();
    proc.at(345);
    kxmlFTP.reset();
    proc.at(350);
    if (!g_blnSilent) {
        proc.at(355);
        SetStatusText("Connecting to Velmora...");
        proc.at(360);
        RefreshStatus();
    }

    // Step 5: the credentials.
    proc.at(365);
    kXml = xml::XmlElement::create();
    proc.at(370);
    if (!kXml->LoadFromText(sReceive)) {
        proc.at(375);
        jobMsgBox("Velmora was unable to retrieve the login permissions for the website.  Please try again later.",
                  ui::kMsgNoIcon, "Could not download list");
        m_summary.stopped("the credentials document could not be read");
        proc.at(380);
        return finish();
    }
    proc.at(385);
    m_katFTP = std::make_shared<net::FtpClient>();
    m_katFTP->setEvents(static_cast<net::FtpEvents*>(this));
    {
        const std::string& passphrase = settings().credentialsPassphrase;
        proc.at(390);
        katNode = kXml->ChildByTag("host");
        proc.at(395);
        if (xml::deref(katNode).DecipherContent(passphrase)) {
            proc.at(400);
            m_katFTP->SetHost(katNode->GetContent());
        }
        proc.at(405);
        katNode = kXml->ChildByTag("userid");
        proc.at(410);
        if (xml::deref(katNode).DecipherContent(passphrase)) {
            proc.at(415);
            m_katFTP->SetUserName(katNode->GetContent());
        }
        proc.at(420);
        katNode = kXml->ChildByTag("pw");
        proc.at(425);
        if (xml::deref(katNode).DecipherContent(passphrase)) {
            proc.at(430);
            m_katFTP->SetPassword(katNode->GetContent());
        }
    }
    proc.at(435);
    // The deciphered texts go with their documents; no clear credential outlives this step.
    katNode.reset();
    proc.at(440);
    kXml.reset();

    // Step 6: connecting.
    proc.at(445);
    if (!m_katFTP->Connect()) {
        proc.at(450);
        m_kxmlErrors->AddChild("error", m_katFTP->GetLastErrorText());
        proc.at(455);
        SetStatusText("Failed to connect");
        proc.at(460);
        jobMsgBox(m_katFTP->GetLastErrorText() + kCrLf + kCrLf +
                      "This has just been reported to the Velmora development team.  Please try again later.",
                  ui::kMsgCritical, "Connection Error");
        m_summary.stopped(m_katFTP->GetLastErrorText());
        proc.at(465);
        return finish();
    }
    proc.at(470);
    SetStatusText("Connected to Velmora website...");
    proc.at(475);
    lngSuccess = m_katFTP->ChangeRemoteFolder("files");
    proc.at(480);
    if (!lngSuccess) {
        proc.at(485);
        lngSuccess = m_katFTP->ChangeRemoteFolder(strSrcFTP);
        proc.at(490);
        if (!lngSuccess) {
            proc.at(495);
            m_kxmlErrors->AddChild("error", m_katFTP->GetLastErrorText());
        }
    }

    // Step 7: the download loop over the root's child elements.
    proc.at(500);
    kxmlVars->GoToRoot();
    proc.at(505);
    kxmlNodeVariance = kxmlVars->GetFirstChild();
    proc.at(510);
    if (kxmlNodeVariance) {
        proc.at(515);
        i = 0;
        proc.at(520);
        if (CompletedEntryCount() > 0) SelectCompletedEntry(0);
        bool more = true;
        while (more) {
            // Only "file" entries are downloads; any other element is passed over.
            proc.at(525);
            if (kxmlNodeVariance->GetTag() == "file") {
                const auto row = rows.rowOf(*kxmlNodeVariance);
                proc.at(530);
                SetFileProgress(0);
                proc.at(535);
                SetStatusText("Retrieving " + kxmlNodeVariance->GetValue("title") + "...");
                proc.at(540);
                strSource = kxmlNodeVariance->GetValue("pname");
                proc.at(545);
                strFileName = kxmlNodeVariance->GetValue("name");
                proc.at(550);
                strDest = DD + jobfiles::kUpdatesFolder + strFileName;
                proc.at(555);
                if (const auto problem = jobfiles::entryNameProblem(strFileName); !problem.empty()) {
                    lngSuccess = m_katFTP->RefuseTransfer(strSource, strDest, "Refused to download: " + problem);
                } else {
                    if (const auto sha = jobfiles::expectedSha256(*kxmlNodeVariance)) m_katFTP->SetExpectedSha256(*sha);
                    lngSuccess = m_katFTP->GetFile(strSource, strDest);
                }
                proc.at(560);
                if (lngSuccess) {
                    proc.at(565);
                    if (row) MarkCompletedEntry(*row, true);
                    proc.at(570);
                    kxmlNodeVariance->SetValue("downloaded", "1");
                    ++downloaded;
                    m_summary.entry(true, {}, {}, {});
                } else {
                    proc.at(580);
                    if (row) MarkCompletedEntry(*row, false);
                    proc.at(585);
                    kxmlNodeVariance->SetValue("downloaded", "0");
                    m_summary.entry(false, kxmlNodeVariance->GetValue("title"), strFileName,
                                    m_katFTP->GetLastErrorText());
                    proc.at(590);
                    if (!m_blnAbort) {
                        proc.at(595);
                        m_katFTP->SaveLastErrorReport(DD + jobfiles::kFtpLastFailure);
                        m_summary.lastFailureFile(DD + jobfiles::kFtpLastFailure);
                    }
                }
                proc.at(600);
                increment(i);
                proc.at(605);
                // The highlight moves to the next row, and stays on the last one at the end.
                if (row) SelectCompletedEntry(*row + 1 < CompletedEntryCount() ? *row + 1 : *row);
                proc.at(610);
                RefreshWindow();
                proc.at(615);
                YieldToWindow();
                proc.at(620);
                if (m_blnAbort) {
                    proc.at(625);
                    return finish();
                }
            }
            proc.at(630);
            more = kxmlNodeVariance->MoveToNextSibling() != 0;
        }
        proc.at(635);
        SetStatusText("Saving results...");
        proc.at(640);
        RefreshStatus();
        proc.at(645);
        kxmlVars->GoToRoot();
        proc.at(650);
        kxmlVars->SaveToFile(strVarsDownloadedFile);
    }

    // Step 8: closing the connection and telling the user.
    proc.at(700);
    SetStatusText("");
    proc.at(705);
    m_katFTP->Disconnect();
    proc.at(710);
    if (downloaded > 0) {
        proc.at(715);
        jobMsgBox("The files were downloaded successfully.  Velmora will be upgraded upon exiting.",
                  ui::kMsgInformation, "Complete");
    } else {
        proc.at(725);
        jobMsgBox("The files requested by Velmora were not found.  The incident has been reported to the Velmora "
                  "development team.",
                  ui::kMsgInformation, "No files downloaded.");
    }
    proc.at(735);
    SetWindowVisible(false);

    // Step 9.
    finish();
}

}  // namespace vutra
