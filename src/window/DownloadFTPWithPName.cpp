// The FTP update job: the program's main work, run by the window's first activation.

#include <thread>

#include "errors/Dump.h"
#include "platform/crypto/Cipher.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafeFiles.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "window/UpdateJob.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

constexpr const char* kCrLf = "\r\n";

class FtpJob final : public UpdateJob {
  public:
    explicit FtpJob(frmDownloader& window);
    void run();

  private:
    Procedure& procedure() override { return m_proc; }
    const std::shared_ptr<net::FtpClient>& ftp() const { return m_window.m_katFTP; }

    void showWindow();
    void prepare();
    bool readInstructions();
    bool fetchCredentials();
    bool readCredentials();
    bool connect();
    void checkManifest();
    bool downloadAll();
    void downloadEntry(std::optional<int32_t> row);
    void tellOutcome();
    void finish();

    // The locals only this job has; the constructor's dump gives the report's order.
    std::string strSrcFTP, sReceive, sMsg;
    xml::XmlPtr kxmlFTP, kxmlInet;
    int16_t iRetry = 0;
    int32_t downloaded = 0;    // entries downloaded; not in the report
    std::string fetchFailure;  // why the last credentials fetch failed; not in the report
    Procedure m_proc;
    // Derives the credentials' key during the pause after the fetch (joined when the job ends).
    std::jthread m_keyPrefetch;
};

FtpJob::FtpJob(frmDownloader& window)
    : UpdateJob(window), m_proc(jobProcedure("DownloadFTPWithPName", [this] {
          return VUTRA_DUMP(strTmpDir, strPathFile, kxmlVars, kxmlNodeVariance, kxmlNode, kXml, strSrcFTP,
                            strSource, strDest, sReceive, i, lngSuccess, katNode, strFileName,
                            strVarsDownloadedFile, lngVarsVersion, kxmlFTP, kxmlInet, iRetry, sMsg);
      })) {
    m_sourceOf = [](xml::XmlElement& entry) {
        return EntrySource{entry.GetValue("pname"), entry.GetValue("name"), entry.GetValue("pname")};
    };
}

// Steps 3 to 6 may stop the job early, and the download loop when the abort flag is set: the
// job then goes straight to its end.
void FtpJob::run() {
    const jobfiles::JobFolderScope jobFolder(DD);
    showWindow();
    prepare();
    if (readInstructions() && fetchCredentials() && readCredentials() && connect()) {
        checkManifest();
        if (downloadAll()) tellOutcome();
    }
    finish();
}

// Step 1: the window, with the errors document it collects.
void FtpJob::showWindow() {
    at(65);
    m_window.m_kxmlErrors = xml::XmlElement::create();
    at(70);
    m_window.m_kxmlErrors->SetTag("errs");
    at(75);
    m_window.SetWindowVisible(true);
    at(80);
    if (g_blnSilent) {
        at(85);
        m_window.MinimizeWindow();
    } else {
        at(90);
        m_window.SetTopMost(true);
    }
    at(95);
    m_window.MatchProgressColour();
    at(100);
    if (!g_blnSilent) {
        at(105);
        m_window.ShowWindowModeless();
        at(110);
        m_window.SetWindowVisible(true);
    }
}

// Step 2: preparation; the previous results file goes.
void FtpJob::prepare() {
    UpdateJob::prepare(115);
    deleteJobFile(150, strVarsDownloadedFile, jobfiles::kResults);
}

// Step 3: the download instructions and their titles.
bool FtpJob::readInstructions() {
    loadInstructions(160);
    at(195);
    strSrcFTP = kxmlVars->GetValue("ftp_src");
    return listEntries(200);
}

// Step 4: the credentials document, at most ten fetches 200 ms apart.
bool FtpJob::fetchCredentials() {
    at(255);
    kxmlInet = xml::XmlElement::create();
    at(260);
    iRetry = 0;
    do {
        at(265);
        kxmlFTP = kxmlInet->FetchFromUrl(settings().siteHost + "/oth/sec/ftp.xml", m_options, &fetchFailure);
        if (kxmlFTP && !m_keyPrefetch.joinable()) {
            // The pause below is spent deriving the key the three credentials share.
            if (const xml::XmlPtr host = kxmlFTP->ChildByTag("host")) {
                m_keyPrefetch =
                    std::jthread([text = host->GetContent(), phrase = settings().credentialsPassphrase] {
                        crypto::prepareKey(text, phrase);
                    });
            }
        }
        at(270);
        ++iRetry;
        at(275);
        fs::sleepMilliseconds(200);
        at(280);
        YieldToWindow();
        at(285);
    } while (!kxmlFTP && iRetry < 10);
    at(290);
    if (!kxmlFTP) {
        at(295);
        if (!g_blnSilent) {
            at(300);
            sMsg = "";
            at(305);
            sMsg +=
                std::string("Velmora downloader is trying to connect to the internet but cannot.  Please ") +
                kCrLf;
            at(310);
            sMsg +=
                std::string("make sure you are connected to the internet and that you have granted the ") +
                kCrLf;
            at(315);
            sMsg += std::string(
                        "Velmora downloader, 'vutra.exe', permission to access the internet.  Thank you. ") +
                    kCrLf;
            at(320);
            ui::frontEnd().msgBox(sMsg, ui::kMsgNoIcon, "Cannot Access Internet");
        }
        summary().stopped("the credentials document could not be fetched from " + settings().siteScheme +
                          "://" + settings().siteHost + "/oth/sec/ftp.xml: " + fetchFailure);
        at(325);
        kxmlInet.reset();
        at(330);
        return false;
    }
    at(335);
    kxmlInet.reset();
    at(340);
    sReceive = kxmlFTP->GetXml();
    at(345);
    kxmlFTP.reset();
    statusUnlessSilent(350, "Connecting to Velmora...");
    return true;
}

// Step 5: the credentials, deciphered into the FTP client.
bool FtpJob::readCredentials() {
    at(365);
    kXml = xml::XmlElement::create();
    at(370);
    if (!kXml->LoadFromText(sReceive)) {
        at(375);
        message(
            "Velmora was unable to retrieve the login permissions for the website.  Please try again later.",
            ui::kMsgNoIcon, "Could not download list");
        summary().stopped("the credentials document could not be read");
        at(380);
        return false;
    }
    at(385);
    m_window.m_katFTP = std::make_shared<net::FtpClient>(m_options);
    ftp()->setEvents(static_cast<net::FtpEvents*>(&m_window));
    const std::string& passphrase = settings().credentialsPassphrase;
    // Each credential, where it deciphers, into its setting of the client; one that does not
    // leaves that setting as it was.
    const struct {
        int32_t line;
        const char* tag;
        void (net::FtpClient::*set)(const std::string&);
    } kCredentials[] = {
        {390, "host", &net::FtpClient::SetHost},
        {405, "userid", &net::FtpClient::SetUserName},
        {420, "pw", &net::FtpClient::SetPassword},
    };
    std::string undeciphered;
    for (const auto& credential : kCredentials) {
        at(credential.line);
        katNode = kXml->ChildByTag(credential.tag);
        at(credential.line + 5);
        if (xml::deref(katNode).DecipherContent(passphrase)) {
            at(credential.line + 10);
            ((*ftp()).*credential.set)(katNode->GetContent());
        } else {
            undeciphered += (undeciphered.empty() ? "" : ", ") + std::string(credential.tag);
        }
    }
    if (!undeciphered.empty()) {
        // The job still tries to connect; the run cannot count as done.
        ui::frontEnd().notice("the credentials document did not decipher (" + undeciphered +
                              "): check the pass phrase");
        summary().fault();
    }
    at(435);
    // The deciphered texts go with their documents; no clear credential outlives this step.
    katNode.reset();
    at(440);
    kXml.reset();
    return true;
}

// Step 6: connecting, and the remote folder: "files", else the instructions' own.
bool FtpJob::connect() {
    at(445);
    if (!ftp()->Connect()) {
        at(450);
        m_window.m_kxmlErrors->AddChild("error", ftp()->GetLastErrorText());
        at(455);
        m_window.SetStatusText("Failed to connect");
        at(460);
        message(ftp()->GetLastErrorText() + kCrLf + kCrLf +
                    "This has just been reported to the Velmora development team.  Please try again later.",
                ui::kMsgCritical, "Connection Error");
        summary().stopped(ftp()->GetLastErrorText());
        at(465);
        return false;
    }
    at(470);
    m_window.SetStatusText("Connected to Velmora website...");
    at(475);
    lngSuccess = ftp()->ChangeRemoteFolder("files");
    at(480);
    if (!lngSuccess) {
        at(485);
        lngSuccess = ftp()->ChangeRemoteFolder(strSrcFTP);
        at(490);
        if (!lngSuccess) {
            at(495);
            m_window.m_kxmlErrors->AddChild("error", ftp()->GetLastErrorText());
        }
    }
    return true;
}

// Before the first entry, with update_keys set: the signed manifest of the folder entered. A
// refusal is recorded with the job's errors.
void FtpJob::checkManifest() {
    const std::string refused = UpdateJob::checkManifest(
        [this](const char* name, uint64_t maxBytes, std::string& out) {
            if (ftp()->FetchToMemory(name, maxBytes, out)) return true;
            out = ftp()->GetLastErrorText();
            return false;
        },
        "ftp");
    if (!refused.empty()) m_window.m_kxmlErrors->AddChild("error", refused);
}

// Step 7: the download loop over the root's child elements, then the results file. False when
// the abort flag stopped it.
bool FtpJob::downloadAll() {
    at(500);
    kxmlVars->GoToRoot();
    at(505);
    kxmlNodeVariance = kxmlVars->GetFirstChild();
    at(510);
    if (!kxmlNodeVariance) return true;
    at(515);
    i = 0;
    at(520);
    if (m_window.CompletedEntryCount() > 0) m_window.SelectCompletedEntry(0);
    bool more = true;
    while (more) {
        // Only "file" entries are downloads; any other element is passed over.
        at(525);
        if (kxmlNodeVariance->GetTag() == "file") {
            const auto row = beginEntry(530);
            downloadEntry(row);
            if (!endEntry(600, row)) return false;
        }
        at(630);
        more = kxmlNodeVariance->MoveToNextSibling() != 0;
    }
    saveResults(635);
    return true;
}

// One "file" entry: its "pname" fetched into the updates folder under its "name", the entry
// marked "downloaded" either way.
void FtpJob::downloadEntry(std::optional<int32_t> row) {
    const EntryPlan plan = planEntry(*kxmlNodeVariance);
    at(540);
    strSource = plan.request.remotePath;
    at(545);
    strFileName = plan.fileName;
    at(550);
    strDest = plan.request.localPath;
    at(555);
    lngSuccess = fetchEntry(*ftp(), &net::FtpClient::GetFile, plan);
    at(560);
    if (lngSuccess) {
        at(565);
        if (row) m_window.MarkCompletedEntry(*row, true);
        at(570);
        kxmlNodeVariance->SetValue("downloaded", "1");
        ++downloaded;
        summary().entry(true, {}, {}, {});
    } else {
        at(580);
        if (row) m_window.MarkCompletedEntry(*row, false);
        at(585);
        kxmlNodeVariance->SetValue("downloaded", "0");
        summary().entry(false, kxmlNodeVariance->GetValue("title"), strFileName, ftp()->GetLastErrorText());
        at(590);
        if (!m_window.m_blnAbort) {
            at(595);
            const std::string record = DD + jobfiles::kFtpLastFailure;
            const Status saved = ftp()->SaveLastErrorReport(record);
            // Named at the end only when it describes this failure.
            summary().lastFailureFile(saved ? record : "");
            if (!saved) notSaved("FTP last-failure file", record, fs::saveFailureText(saved.failure()));
        }
    }
}

// Step 8: closing the connection and telling the user.
void FtpJob::tellOutcome() {
    at(700);
    m_window.SetStatusText("");
    at(705);
    ftp()->Disconnect();
    UpdateJob::tellOutcome(710, downloaded > 0);
    at(735);
    m_window.SetWindowVisible(false);
}

// Step 9, the end of every path: drop top-most, save recorded errors, release, unload.
void FtpJob::finish() {
    at(760);
    if (!g_blnSilent) m_window.SetTopMost(false);
    at(765);
    auto& errors = m_window.m_kxmlErrors;
    if (xml::deref(errors).ChildCount() > 0) {
        at(770);
        if (saveJobFile(*errors, DD + jobfiles::kFtpErrors, "FTP errors file", true))
            summary().errorsFile(DD + jobfiles::kFtpErrors);
        at(775);
        YieldToWindow();
    }
    at(780);
    errors.reset();
    katNode.reset();
    kXml.reset();
    kxmlNode.reset();
    at(785);
    if (ftp()) ftp()->setEvents(nullptr);
    m_window.m_katFTP.reset();
    kxmlVars.reset();
    kxmlNodeVariance.reset();
    at(790);
    m_window.CloseWindow();
    tellJobEnd();
}

}  // namespace

void frmDownloader::DownloadFTPWithPName() {
    FtpJob job(*this);
    job.run();
}

}  // namespace vutra
