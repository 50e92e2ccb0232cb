#pragma once
// The files the update jobs exchange with the main application: their names relative to the data
// folders, and what both jobs do with them alike.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/xml/XmlElement.h"

namespace vutra::jobfiles {

// Each is appended directly to a data folder that ends in '/'.
inline constexpr const char* kInstructions = "vars.xml";
inline constexpr const char* kResults = "vars_downloaded.xml";
inline constexpr const char* kUpdateFlag = "updates.xml";
inline constexpr const char* kUpdatesFolder = "updates/";
inline constexpr const char* kFtpErrors = "err/err_ftp2.xml";
inline constexpr const char* kFtpLastFailure = "err_ftp_getfile.xml";
inline constexpr const char* kTmpFolder = "tmp/";
inline constexpr const char* kCookieFolder = "http/cookies/";  // under the data folder, not DD

inline constexpr int32_t kDeleteTrials = 15;

// The instructions' "ver": 1 when absent. Raises 13 or 6 when it is not a 32-bit whole number.
int32_t instructionsVersion(xml::XmlElement& vars);

// Why an entry's "name" may not be written under the updates folder, or empty when it may:
// an empty name, an absolute path, a ".." component, a control character, a last component of
// the form of the downloader's own files (".vutra-…", ".….part", ".….part.json").
std::string entryNameProblem(const std::string& name);

// The entry's expected SHA-256 for the client: none without a "sha256" value. An empty value is
// given as a text that matches nothing, since the client reads empty as "no check".
std::optional<std::string> expectedSha256(xml::XmlElement& entry);

// Locks a usable data folder (an absolute path ending in "/") for the rest of the run; when another
// run holds it, this one ends at once with exit status 6, having touched nothing there. Start-up
// calls it before any window, so that a deferred run never shows one; the job's call then finds
// the lock held.
void holdDataFolder(const std::string& dataFolder);

// The job's files are written only inside its data folder, for as long as the job runs, which
// holds the data folder's lock first.
class JobFolderScope {
  public:
    explicit JobFolderScope(const std::string& dataFolder);
    ~JobFolderScope();
    JobFolderScope(const JobFolderScope&) = delete;
    JobFolderScope& operator=(const JobFolderScope&) = delete;
};

// Which row of the window's list belongs to which entry. The title walk records a row for every
// titled "file" entry; the download loop then marks that entry's row, and only rows that exist.
class EntryRows {
  public:
    void add(const xml::XmlPtr& entry, int32_t row) { m_rows.push_back({entry, row}); }
    std::optional<int32_t> rowOf(const xml::XmlElement& entry) const;

  private:
    std::vector<std::pair<xml::XmlPtr, int32_t>> m_rows;
};

}  // namespace vutra::jobfiles
