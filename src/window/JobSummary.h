#pragma once
// What a run tells its log on standard error at a job's end: how many entries were downloaded,
// which failed and why, and where the error files are. Only texts that are never secret reach it:
// titles, names, paths, the site host and the clients' last-error texts (which name the update
// server only as "the update server").

#include <string>
#include <vector>

namespace vutra {

class JobSummary {
  public:
    // A new job begins: everything recorded before is dropped.
    void begin();
    // One "file" entry was tried.
    void entry(bool downloaded, const std::string& title, const std::string& name, const std::string& error);
    // The job stops before downloading anything, for this reason.
    void stopped(const std::string& why) { m_stopped = why; }
    // Error files the job wrote for the user to read.
    void lastFailureFile(const std::string& path) { m_lastFailureFile = path; }
    void errorsFile(const std::string& path) { m_errorsFile = path; }

    // The lines of the job's end, each without the "vutra: " prefix.
    std::vector<std::string> endLines(const std::string& updatesFolder) const;
    // The line of a cancelled run.
    std::string cancelLine() const;

  private:
    int m_tried = 0;
    int m_downloaded = 0;
    std::vector<std::string> m_failures;
    std::string m_stopped;
    std::string m_lastFailureFile;
    std::string m_errorsFile;
};

}  // namespace vutra
