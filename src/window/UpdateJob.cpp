#include "window/UpdateJob.h"

#include <ctime>
#include <set>

#include "platform/crypto/Ed25519.h"
#include "platform/fs/AsciiCase.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafeFiles.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"
#include "startup/modGlobal.h"
#include "window/frmDownloader.h"

namespace vutra {

UpdateJob::UpdateJob(frmDownloader& window)
    : m_window(window), DD(g_strThisUserVelmoraDataDir), m_options(transferOptionsOf(settings())) {}

Procedure UpdateJob::jobProcedure(const char* name, Procedure::DumpFn locals) {
    return m_window.procedure(name, std::move(locals));
}

void UpdateJob::message(const std::string& text, int style, const std::string& title) {
    if (!g_blnSilent) ui::frontEnd().msgBox(text, style, title);
}

void UpdateJob::statusUnlessSilent(int32_t line, const char* text) {
    at(line);
    if (!g_blnSilent) {
        at(line + 5);
        m_window.SetStatusText(text);
        at(line + 10);
        m_window.RefreshStatus();
    }
}

void UpdateJob::prepare(int32_t line) {
    statusUnlessSilent(line, jobtext::kInitializing);
    at(line + 15);
    m_window.m_blnAbort = false;
    at(line + 20);
    strTmpDir = DD + jobfiles::kTmpFolder;
    at(line + 25);
    strPathFile = DD + jobfiles::kInstructions;
    at(line + 30);
    if (!g_blnSilent) m_window.RefreshWindow();
}

void UpdateJob::deleteJobFile(int32_t line, std::string& path, const char* name) {
    at(line);
    path = DD + name;
    at(line + 5);
    int32_t trials = jobfiles::kDeleteTrials;
    DoKillFile(path, trials);
}

void UpdateJob::loadInstructions(int32_t line) {
    statusUnlessSilent(line, jobtext::kReadingInstructions);
    at(line + 15);
    kxmlVars = xml::XmlElement::create();
    at(line + 20);
    instructionsUnread.clear();
    if (!kxmlVars->LoadFromFile(strPathFile)) {
        // The job goes on as with an empty list; only its end line and status tell the difference.
        if (!fs::jobFileBarred(strPathFile)) {
            instructionsUnread = "the download instructions \"" + strPathFile +
                                 "\" could not be read: " + kxmlVars->fileFailure();
        } else if (DD.empty()) {
            instructionsUnread = "the environment file gives no data folder";
        } else {
            instructionsUnread =
                "the data folder \"" + DD + "\" is not an absolute folder path ending in \"/\"";
        }
    }
    at(line + 25);
    kxmlVars->GoToRoot();
    at(line + 30);
    lngVarsVersion = jobfiles::instructionsVersion(*kxmlVars);
}

bool UpdateJob::listEntries(int32_t line) {
    at(line);
    kxmlNode = kxmlVars->NextWithTag(nullptr, "file");
    at(line + 5);
    if (!kxmlNode) {
        at(line + 10);
        message(jobtext::kNoFilesText, ui::kMsgNoIcon, jobtext::kNoFilesTitle);
        if (instructionsUnread.empty()) {
            summary().nothingToDo("no file entries in " + strPathFile);
        } else {
            summary().stopped(instructionsUnread);
        }
        at(line + 15);
        return false;
    }
    at(line + 20);
    while (kxmlNode) {
        at(line + 25);
        strFileName = kxmlNode->GetValue("title");
        at(line + 30);
        if (!strFileName.empty()) {
            at(line + 35);
            rows.add(kxmlNode, m_window.CompletedEntryCount());
            m_window.AddCompletedEntry(strFileName);
        }
        at(line + 40);
        kxmlNode = kxmlVars->NextWithTag(kxmlNode, "file");
        at(line + 45);
        YieldToWindow();
    }
    at(line + 50);
    m_window.RefreshWindow();
    noteDestinations();
    return true;
}

void UpdateJob::noteDestinations() {
    std::set<std::string> paths;
    for (xml::XmlPtr entry = kxmlVars->NextWithTag(nullptr, "file"); entry;
         entry = kxmlVars->NextWithTag(entry, "file")) {
        const std::string name = m_sourceOf(*entry).fileName;
        if (jobfiles::entryNameProblem(name).empty()) paths.insert(destinationOf(name));
    }
    summary().destinations(std::move(paths));
}

std::optional<int32_t> UpdateJob::beginEntry(int32_t line) {
    const auto row = rows.rowOf(*kxmlNodeVariance);
    at(line);
    m_window.SetFileProgress(0);
    at(line + 5);
    m_window.SetStatusText("Retrieving " + ui::shownTitle(kxmlNodeVariance->GetValue("title")) + "...");
    return row;
}

bool UpdateJob::endEntry(int32_t line, std::optional<int32_t> row) {
    at(line);
    // The 16-bit entry counter: past 32767 is an overflow.
    if (i == INT16_MAX) raiseError(RunError::Overflow);
    ++i;
    at(line + 5);
    // The highlight moves to the next row, and stays on the last one at the end.
    if (row) m_window.SelectCompletedEntry(*row + 1 < m_window.CompletedEntryCount() ? *row + 1 : *row);
    at(line + 10);
    m_window.RefreshWindow();
    at(line + 15);
    YieldToWindow();
    at(line + 20);
    if (m_window.m_blnAbort) {
        at(line + 25);
        return false;
    }
    return true;
}

void UpdateJob::saveResults(int32_t line) {
    at(line);
    m_window.SetStatusText(jobtext::kSavingResults);
    at(line + 5);
    m_window.RefreshStatus();
    at(line + 10);
    kxmlVars->GoToRoot();
    at(line + 15);
    saveJobFile(*kxmlVars, strVarsDownloadedFile, "results file");
}

bool UpdateJob::saveJobFile(xml::XmlElement& doc, const std::string& path, const char* what,
                            bool privateFile) {
    if (doc.SaveToFile(path, privateFile)) return true;
    notSaved(what, path, doc.fileFailure());
    return false;
}

void UpdateJob::notSaved(const char* what, const std::string& path, const std::string& why) {
    if (summary().notSaved(path))
        ui::frontEnd().notice(std::string("the ") + what + " \"" + path + "\" was not saved: " + why);
}

void UpdateJob::tellOutcome(int32_t line, bool downloaded) {
    at(line);
    if (downloaded) {
        at(line + 5);
        // The box's own rule may choose "Complete" with entries missing: it must not claim them all.
        const JobSummary& done = summary();
        message(done.downloaded() < done.tried()
                    ? std::to_string(done.downloaded()) + " of " + std::to_string(done.tried()) +
                          jobtext::kPartlyCompleteText
                    : std::string(jobtext::kCompleteText),
                ui::kMsgInformation, jobtext::kCompleteTitle);
    } else {
        at(line + 15);
        message(jobtext::kNotDownloadedText, ui::kMsgInformation, jobtext::kNotDownloadedTitle);
    }
}

namespace {

// The keys of update_keys (checked when the settings were read): none that is no key, so that a
// key that fails to read could only refuse every manifest, never let one pass.
std::vector<crypto::Ed25519Key> updateKeys() {
    const auto keys = crypto::parsePublicKeys(settings().updateKeys);
    return keys ? *keys : std::vector<crypto::Ed25519Key>{};
}

}  // namespace

std::string UpdateJob::checkManifest(const ManifestFetch& fetch, const std::string& job) {
    m_signed = !settings().updateKeys.empty();
    const std::vector<crypto::Ed25519Key> keys = m_signed ? updateKeys() : std::vector<crypto::Ed25519Key>{};
    m_manifest.reset();
    m_manifestRefusal.clear();
    if (!m_signed) return {};
    const std::string statePath = DD + manifest::kStateFileName;
    manifest::StateRead state = manifest::readStateFile(statePath);
    std::string reason = state.untrusted.empty()
                             ? fetchManifest(fetch, keys)
                             : "the manifest state file \"" + statePath + "\" " + state.untrusted +
                                   "; removing it starts the version floor again";
    if (state.modesUnkept)
        ui::frontEnd().notice("the manifest state file \"" + statePath +
                              "\" lies where the file system keeps no file modes: its version floor is "
                              "not protected there");
    if (reason.empty()) {
        const uint64_t last = state.floors[job];
        auto accepted =
            manifest::acceptManifest(m_manifestBytes, m_signatureBytes, keys, std::time(nullptr), last);
        if (accepted) {
            m_manifest = std::move(*accepted);
            if (m_manifest->version > last) {
                state.floors[job] = m_manifest->version;
                const Status saved =
                    fs::writeWholeFile(statePath, manifest::stateText(state.floors), fs::FileMode::Private);
                if (!saved) notSaved("manifest state file", statePath, fs::saveFailureText(saved.failure()));
            }
            return {};
        }
        reason = accepted.error();
    }
    m_manifestRefusal = "Refused to download: " + reason;
    summary().manifestRefused(m_manifestRefusal);
    std::string line = "no file is downloaded: " + reason;
    ui::frontEnd().notice(line);
    return line;
}

std::string UpdateJob::fetchManifest(const ManifestFetch& fetch,
                                     const std::vector<crypto::Ed25519Key>& keys) {
    std::string& bytes = m_manifestBytes;
    std::string& signature = m_signatureBytes;
    // A maker publishing a new pair may be caught between the two files: a signature that does
    // not verify is fetched again once, with its manifest.
    for (int round = 0; round < 2; ++round) {
        if (!fetch(manifest::kManifestName, manifest::kMaxManifestBytes, bytes))
            return "the update manifest could not be fetched: " + bytes;
        if (!fetch(manifest::kSignatureName, manifest::kMaxSignatureBytes, signature))
            return "the update manifest's signature file could not be fetched: " + signature;
        if (manifest::verifyManifestSignature(bytes, signature, keys)) break;
    }
    return {};
}

std::string UpdateJob::notListed(const std::string& path) {
    return "Refused to download: \"" + path + "\" is not listed in the update manifest";
}

bool UpdateJob::sameDigest(const std::string& a, const std::string& b) {
    return equalsIgnoringAsciiCase(a, b);
}

std::string UpdateJob::destinationOf(const std::string& fileName) const {
    return DD + jobfiles::kUpdatesFolder + fileName;
}

UpdateJob::EntryPlan UpdateJob::planEntry(xml::XmlElement& entry) const {
    EntrySource source = m_sourceOf(entry);
    EntryPlan plan;
    plan.request.remotePath = std::move(source.remote);
    plan.request.localPath = destinationOf(source.fileName);
    plan.fileName = std::move(source.fileName);
    if (m_signed && !m_manifest) {
        plan.refusal = m_manifestRefusal;
        return plan;
    }
    if (const auto problem = jobfiles::entryNameProblem(plan.fileName); !problem.empty()) {
        plan.refusal = "Refused to download: " + problem;
        return plan;
    }
    const auto sha = jobfiles::expectedSha256(entry);
    if (!m_signed) {
        if (sha) plan.request.sha256 = *sha;
        return plan;
    }
    const auto listed = m_manifest->files.find(source.listedPath);
    if (listed == m_manifest->files.end()) {
        plan.refusal = notListed(source.listedPath);
    } else if (sha && !sameDigest(*sha, listed->second.sha256)) {
        plan.refusal = kDigestDisagrees;
    } else {
        plan.request.size = listed->second.size;
        plan.request.sha256 = listed->second.sha256;
    }
    return plan;
}

std::vector<net::UpcomingFile> UpdateJob::upcomingFiles() {
    if (!m_upcoming && m_sourceOf && kxmlNodeVariance) {
        m_upcoming.emplace(kxmlNodeVariance,
                           [this](xml::XmlElement& entry) -> std::optional<net::FileRequest> {
                               EntryPlan plan = planEntry(entry);
                               if (!plan.refusal.empty()) return std::nullopt;
                               return std::move(plan.request);
                           });
    }
    if (!m_upcoming) return {};
    return m_upcoming->next(net::aheadWindow(m_options.connections));
}

JobSummary& UpdateJob::summary() {
    return m_window.m_summary;
}

void UpdateJob::tellJobEnd() {
    m_window.tellJobEnd();
}

}  // namespace vutra
