// The HTTP update job: the same instructions fetched from the web site's update folder.

#include <sys/stat.h>

#include <cerrno>

#include "errors/Dump.h"
#include "platform/net/NetText.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"
#include "window/UpdateJob.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

// Creates the last level of the folder; its parent must exist.
void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        raiseError(errno == ENOENT ? RunError::PathNotFound : RunError::PathFileAccess);
}

// The address of a file in the site's update folder; `name` is sent as given.
std::string updatesAddress(const std::string& name) {
    return settings().siteScheme + "://" + settings().siteHost + "/files/updates/" + name;
}

class HttpJob final : public UpdateJob {
  public:
    explicit HttpJob(frmDownloader& window);
    void run();

  private:
    Procedure& procedure() override { return m_proc; }
    const std::shared_ptr<net::HttpClient>& http() const { return m_window.m_katHttp; }

    void showWindow();
    void prepare();
    bool readInstructions();
    bool setUpDownloads();
    void checkManifest();
    bool downloadAll();
    void downloadEntry(std::optional<int32_t> row);
    void tellOutcome();
    void finish();

    // The locals only this job has; the constructor's dump gives the report's order.
    int32_t lngLastStatus = 0;
    xml::XmlPtr kxmlUpdate;
    std::string strUpdateFile, strCookieDir;
    Procedure m_proc;
};

HttpJob::HttpJob(frmDownloader& window)
    : UpdateJob(window), m_proc(jobProcedure("DownloadHTTP", [this] {
          return VUTRA_DUMP(strSource, strDest, strTmpDir, strPathFile, kxmlVars, kxmlNodeVariance, kxmlNode,
                            lngVarsVersion, i, lngSuccess, lngLastStatus, kXml, kxmlUpdate, katNode,
                            strUpdateFile, strVarsDownloadedFile, strFileName, strCookieDir);
      })) {
    m_sourceOf = [](xml::XmlElement& entry) {
        const std::string name = entry.GetValue("name");
        return EntrySource{updatesAddress(net::encodePath(name)), name, name};
    };
}

// Without instructions the job goes straight to its end; without any entry, to the end message;
// the abort flag in the download loop stops it before the end message.
void HttpJob::run() {
    const jobfiles::JobFolderScope jobFolder(DD);
    showWindow();
    prepare();
    if (readInstructions()) {
        if (!setUpDownloads()) {
            tellOutcome();
        } else {
            checkManifest();
            if (downloadAll()) tellOutcome();
        }
    }
    finish();
}

// Step 1: the window, hidden in silent operation.
void HttpJob::showWindow() {
    at(840);
    m_window.SetWindowVisible(false);
    at(845);
    if (!g_blnSilent) {
        at(850);
        m_window.SetTopMost(true);
        at(855);
        m_window.MatchProgressColour();
        at(860);
        m_window.ShowWindowModeless();
        at(865);
        m_window.SetWindowVisible(true);
    } else {
        at(875);
        m_window.SetTopMost(false);
        at(880);
        m_window.MatchProgressColour();
    }
}

// Step 2: preparation; the previous update flag and results files go.
void HttpJob::prepare() {
    UpdateJob::prepare(885);
    deleteJobFile(920, strUpdateFile, jobfiles::kUpdateFlag);
    deleteJobFile(930, strVarsDownloadedFile, jobfiles::kResults);
    at(940);
    m_window.m_kxmlErrors = xml::XmlElement::create();
    at(945);
    m_window.m_kxmlErrors->LoadFromText("<errors></errors>");
}

// Step 3: the download instructions and their titles.
bool HttpJob::readInstructions() {
    loadInstructions(950);
    return listEntries(985);
}

// Step 4: the first entry, the cookie folder and the HTTP client. False when the instructions'
// root has no child element.
bool HttpJob::setUpDownloads() {
    at(1040);
    kxmlVars->GoToRoot();
    at(1045);
    kxmlNodeVariance = kxmlVars->GetFirstChild();
    at(1050);
    if (!kxmlNodeVariance) {
        at(1055);
        return false;
    }
    at(1060);
    i = 0;
    at(1065);
    lngSuccess = 0;
    at(1070);
    if (m_window.CompletedEntryCount() > 0) m_window.SelectCompletedEntry(0);
    at(1075);
    lngLastStatus = 0;
    at(1080);
    strCookieDir = g_strDataDir + jobfiles::kCookieFolder;
    at(1085);
    if (!FolderExists(strCookieDir)) {
        at(1090);
        makeFolder(strCookieDir);
    }
    at(1095);
    m_window.m_katHttp = std::make_shared<net::HttpClient>(m_options);
    http()->setEvents(static_cast<net::HttpEvents*>(&m_window));
    at(1100);
    http()->SetConnection("Keep-Alive");
    at(1105);
    http()->SetNumeric(5);
    at(1110);
    http()->SetNumeric(100);
    at(1115);
    http()->SetCookieFolder(strCookieDir);
    at(1120);
    http()->SetNumeric(1);
    at(1125);
    http()->SetNumeric(1);
    return true;
}

// Before the first entry, with update_keys set: the signed manifest of the site's update folder.
void HttpJob::checkManifest() {
    UpdateJob::checkManifest(
        [this](const char* name, uint64_t maxBytes, std::string& out) {
            if (http()->DownloadToMemory(updatesAddress(name), maxBytes, out)) return true;
            out = http()->GetLastErrorText();
            return false;
        },
        "http");
}

// Step 5: the download loop over the root's child elements, then the results file. False when
// the abort flag stopped it.
bool HttpJob::downloadAll() {
    bool more = true;
    while (more) {
        // Only "file" entries are downloads; any other element is passed over.
        at(1130);
        if (kxmlNodeVariance->GetTag() == "file") {
            const auto row = beginEntry(1135);
            downloadEntry(row);
            if (!endEntry(1200, row)) return false;
        }
        at(1230);
        more = kxmlNodeVariance->MoveToNextSibling() != 0;
    }
    at(1235);
    http()->setEvents(nullptr);
    m_window.m_katHttp.reset();
    saveResults(1240);
    return true;
}

// One "file" entry: the site's update folder's file of its "name" fetched into the updates
// folder, the entry marked "downloaded" either way.
void HttpJob::downloadEntry(std::optional<int32_t> row) {
    const EntryPlan plan = planEntry(*kxmlNodeVariance);
    at(1145);
    strFileName = plan.fileName;
    at(1150);
    strSource = plan.request.remotePath;
    at(1155);
    strDest = plan.request.localPath;
    at(1160);
    lngSuccess = fetchEntry(*http(), &net::HttpClient::Download, plan);
    at(1165);
    if (lngSuccess) {
        at(1170);
        if (row) m_window.MarkCompletedEntry(*row, true);
        at(1175);
        kxmlNodeVariance->PutValue("downloaded", "1");
        summary().entry(true, {}, {}, {});
    } else {
        at(1185);
        if (g_blnInIDE) {
            // Development mode shows every failure, silent or not.
            at(1190);
            ui::frontEnd().msgBox(http()->GetLastErrorText(), ui::kMsgCritical, "Download Error");
        }
        at(1195);
        kxmlNodeVariance->PutValue("downloaded", "0");
        summary().entry(false, kxmlNodeVariance->GetValue("title"), strFileName, http()->GetLastErrorText());
    }
}

// Step 6: the update flag file, which follows the last entry alone, and the end message.
void HttpJob::tellOutcome() {
    at(1300);
    m_window.SetStatusText("");
    at(1305);
    kxmlUpdate = xml::XmlElement::create();
    at(1310);
    kxmlUpdate->SetTag("upd");
    at(1315);
    kxmlUpdate->AddChild("update", lngSuccess == 1 ? "1" : "0");
    at(1320);
    saveJobFile(*kxmlUpdate, strUpdateFile, "update flag file");
    at(1325);
    kxmlUpdate.reset();
    at(1330);
    if (!g_blnSilent) UpdateJob::tellOutcome(1335, lngSuccess != 0);
    at(1360);
    m_window.SetWindowVisible(false);
}

// Step 7, the end of every path.
void HttpJob::finish() {
    at(1400);
    m_window.SetTopMost(false);
    at(1405);
    m_window.m_kxmlErrors.reset();
    katNode.reset();
    kXml.reset();
    kxmlNode.reset();
    kxmlVars.reset();
    kxmlNodeVariance.reset();
    at(1410);
    if (http()) http()->setEvents(nullptr);
    m_window.m_katHttp.reset();
    at(1415);
    m_window.CloseWindow();
    tellJobEnd();
}

}  // namespace

void frmDownloader::DownloadHTTP() {
    HttpJob job(*this);
    job.run();
}

}  // namespace vutra
