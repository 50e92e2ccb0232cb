#pragma once
// What the two update jobs have in common: the window they drive, their shared working values,
// the texts both show, the silent-mode guard, and the steps they take alike (preparation, the
// instructions and their title walk, the frame of each entry, the end message).
//
// A job is an object whose members are the procedure's locals, under the names its report gives
// them, and whose methods are its steps. The job's one Procedure is its last member, so that a
// report made while the job unwinds still finds every local alive. A shared step takes the
// number of its first numbered line; its later lines follow in steps of 5, as in each job.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/Procedure.h"
#include "platform/net/TransferOptions.h"
#include "platform/net/Upcoming.h"
#include "platform/xml/Manifest.h"
#include "platform/xml/XmlElement.h"
#include "window/JobFiles.h"
#include "window/JobSummary.h"
#include "window/UpcomingPlans.h"

namespace vutra {

class frmDownloader;

namespace jobtext {

inline constexpr const char* kInitializing = "Initializing...";
inline constexpr const char* kReadingInstructions = "Reading download instructions...";
inline constexpr const char* kSavingResults = "Saving results...";
inline constexpr const char* kNoFilesTitle = "No files found";
inline constexpr const char* kNoFilesText = "The downloader found no files in the list to download.";
inline constexpr const char* kCompleteTitle = "Complete";
inline constexpr const char* kCompleteText =
    "The files were downloaded successfully.  Velmora will be upgraded upon exiting.";
// The "Complete" box after a run that did not download every entry: "<N> of <M>" and this.
inline constexpr const char* kPartlyCompleteText =
    " files were downloaded.  Velmora will be upgraded upon exiting.";
inline constexpr const char* kNotDownloadedTitle = "No files downloaded.";
inline constexpr const char* kNotDownloadedText =
    "The files requested by Velmora were not found.  The incident has been reported to the Velmora "
    "development "
    "team.";

}  // namespace jobtext

class UpdateJob {
  protected:
    explicit UpdateJob(frmDownloader& window);
    ~UpdateJob() = default;
    UpdateJob(const UpdateJob&) = delete;
    UpdateJob& operator=(const UpdateJob&) = delete;

    // A job's Procedure: named in the window's module, with the window's variables.
    Procedure jobProcedure(const char* name, Procedure::DumpFn locals);
    // The job's own Procedure, which the job declares after all its locals.
    virtual Procedure& procedure() = 0;
    // Marks the start of a numbered line of the job.
    void at(int32_t line) { procedure().at(line); }

    // A message box of the job; none in silent operation.
    static void message(const std::string& text, int style, const std::string& title);

    // line: not silent, the status text and its refresh (two more lines).
    void statusUnlessSilent(int32_t line, const char* text);
    // line to line + 30: the first status, the abort flag cleared, strTmpDir and strPathFile set,
    // the window refreshed when not silent.
    void prepare(int32_t line);
    // line: `path` set to DD + `name`; line + 5: that file deleted, its result ignored.
    void deleteJobFile(int32_t line, std::string& path, const char* name);
    // line to line + 30: the status, then kxmlVars loaded from strPathFile and lngVarsVersion read.
    void loadInstructions(int32_t line);
    // line to line + 50: the first "file" entry, then the title walk that lists every titled one.
    // False, after the "No files found" box, when there is none.
    bool listEntries(int32_t line);
    // Tells the summary every entry's destination, for the parts a closed run keeps.
    void noteDestinations();
    // The entry kxmlNodeVariance begins: its row, progress at 0 (line), its status (line + 5).
    std::optional<int32_t> beginEntry(int32_t line);
    // Fetches one file of the job's remote folder into memory: true with its bytes in `out`, else
    // false with the client's last-error text in `out`.
    using ManifestFetch = std::function<bool(const char* name, uint64_t maxBytes, std::string& out)>;
    // With update_keys set, before the first entry: the signed manifest of the job's remote folder
    // fetched, accepted against the last version `job` ("ftp", "http") accepted in this data
    // folder from any folder (the server picks the folder), and a higher version saved. A state
    // file that may not be trusted refuses as a manifest does. A manifest refused, missing or too large is
    // said in one line, "no file is downloaded: <reason>", which is returned, and every entry then fails with
    // "Refused to download: <reason>". Empty when the manifest was accepted or no signature is
    // asked for.
    std::string checkManifest(const ManifestFetch& fetch, const std::string& job);
    // What one "file" entry asks: its name under the updates folder, and either why it is refused
    // (its name may not be written under the updates folder; with update_keys set, no manifest
    // was accepted, the entry's `listedPath` is not listed in it, or its "sha256" differs from the
    // listed one) or the request: the remote file, its destination, and the digest (the entry's
    // "sha256", or the listed one) and size (listed) it must have. The request's paths are set
    // either way, for the refusal's record.
    struct EntryPlan {
        std::string fileName;
        std::string refusal;  // empty: the request is made
        net::FileRequest request;
    };
    EntryPlan planEntry(xml::XmlElement& entry) const;
    // The plan fetched by `client` as one request, or refused before it starts; the client's flag.
    // With several connections the client is also told the files of the entries after this one
    // (see upcomingFiles), to begin them ahead of their turn.
    template <class Client>
    int32_t fetchEntry(Client& client,
                       int32_t (Client::*fetch)(const net::FileRequest&, std::vector<net::UpcomingFile>),
                       const EntryPlan& plan) {
        std::vector<net::UpcomingFile> upcoming;
        if (m_options.connections > 1) upcoming = upcomingFiles();
        if (!plan.refusal.empty())
            return client.RefuseTransfer(plan.request.remotePath, plan.request.localPath, plan.refusal);
        return (client.*fetch)(plan.request, std::move(upcoming));
    }
    // line to line + 25: the entry counted, the next row selected, the window refreshed and
    // yielded to; false when the abort flag is set.
    bool endEntry(int32_t line, std::optional<int32_t> row);
    // line to line + 15: the marked instructions saved as the results file; a failure is said.
    void saveResults(int32_t line);
    // Saves `doc` as the job file `path` (`what` names it in the line that says it was not saved).
    bool saveJobFile(xml::XmlElement& doc, const std::string& path, const char* what,
                     bool privateFile = false);
    // The line that says a job file was not saved, once for each path; the run then ends with 5.
    void notSaved(const char* what, const std::string& path, const std::string& why);
    // line: which box; line + 5 "Complete", line + 15 "No files downloaded.". The "Complete" box
    // says how many of the entries tried were downloaded when that is not every one.
    void tellOutcome(int32_t line, bool downloaded);

    JobSummary& summary();
    void tellJobEnd();

    // What an entry names: the remote file its job fetches, its name under the updates folder,
    // and the path the manifest lists it by.
    struct EntrySource {
        std::string remote, fileName, listedPath;
    };
    // Each job says how its entries name their files: the one place it does.
    std::function<EntrySource(xml::XmlElement& entry)> m_sourceOf;

    frmDownloader& m_window;
    const std::string& DD;  // the per-user data folder; every job file is DD + its name
    // What every transfer of the job follows, from the settings as the job started. Not in the
    // report, which shows the procedure's own locals.
    const net::TransferOptions m_options;

    // Working values both jobs have, named as their reports name them.
    std::string strTmpDir, strPathFile, strSource, strDest, strFileName, strVarsDownloadedFile;
    xml::XmlPtr kxmlVars, kxmlNodeVariance, kxmlNode, kXml, katNode;
    int32_t lngVarsVersion = 0, lngSuccess = 0;
    int16_t i = 0;
    jobfiles::EntryRows rows;
    // Why the instructions did not load; empty when they did. Not in the report: the job's end
    // line carries it.
    std::string instructionsUnread;

  private:
    // The files of the "file" entries after the one kxmlNodeVariance is at (the next fetchEntry's
    // own), in order, as fetchEntry would ask for them; an entry it would refuse is left out.
    // Entries are planned as the window reaches them (UpcomingPlans). Each call moves one entry on.
    std::vector<net::UpcomingFile> upcomingFiles();
    std::string destinationOf(const std::string& fileName) const;
    std::optional<UpcomingPlans> m_upcoming;  // from the first fetchEntry on

    static constexpr const char* kDigestDisagrees =
        "Refused to download: the entry's sha256 differs from the update manifest's";
    static std::string notListed(const std::string& path);
    // Fetches the manifest and its signature into m_manifestBytes and m_signatureBytes, twice when
    // the signature does not verify; why they could not be fetched, or empty.
    std::string fetchManifest(const ManifestFetch& fetch, const std::vector<crypto::Ed25519Key>& keys);
    static bool sameDigest(const std::string& a, const std::string& b);

    // With update_keys set: the manifest accepted, or why none was (the text each entry fails
    // with). Not in the report, which shows the procedure's own locals.
    bool m_signed = false;
    std::optional<manifest::Manifest> m_manifest;
    std::string m_manifestRefusal;
    std::string m_manifestBytes, m_signatureBytes;
};

}  // namespace vutra
