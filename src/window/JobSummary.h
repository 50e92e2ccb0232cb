#pragma once
// What a run tells its log on standard error at a job's end: how many entries were downloaded, which failed
// and why, and where the error files are. Only texts that are never secret reach it: titles, names, paths,
// the site host and the clients' last-error texts (which name the update server only as "the update server").
//
// It also decides the run's exit status: a job that left anything undone (an entry not
// downloaded, a job that stopped before its downloads, a job file not saved) ends with 5, so that
// whoever started the run unattended can tell.

#include <set>
#include <string>
#include <vector>

namespace vutra {

class JobSummary {
  public:
    // A new job begins: everything recorded before is dropped.
    void begin();
    // One "file" entry was tried.
    void entry(bool downloaded, const std::string& title, const std::string& name, const std::string& error);
    // The signed manifest was refused: its one line says why, so an entry that fails with
    // `entryText` is counted but not repeated among the end lines.
    void manifestRefused(const std::string& entryText) { m_manifestRefusal = entryText; }
    // The job stops before downloading anything, for this reason.
    void stopped(const std::string& why) { m_stopped = why; }
    // The instructions were read and hold no entry: there is nothing to do, which is no failure.
    void nothingToDo(const std::string& why) { m_nothingToDo = why; }
    // The job went on, but something it needed was not there (a credential that did not decipher).
    void fault() { m_fault = true; }
    // A job file could not be saved. True the first time for that path: the job says it once.
    bool notSaved(const std::string& path);
    // Error files the job wrote for the user to read; empty when the last save of it failed.
    void lastFailureFile(const std::string& path) { m_lastFailureFile = path; }
    void errorsFile(const std::string& path) { m_errorsFile = path; }

    // Entries tried so far, and of those downloaded.
    int tried() const { return m_tried; }
    int downloaded() const { return m_downloaded; }

    // The run's exit status when the job ended by unloading the window: 0 or 5.
    int exitStatus() const;
    // The lines of the job's end, each without the "vutra: " prefix. When the status is 5 the last
    // one says so: "exit status 5: <N> of <M> entries downloaded", or "exit status 5: nothing
    // downloaded: <reason>" for a job that stopped before its downloads.
    std::vector<std::string> endLines(const std::string& updatesFolder) const;
    // The files the job's entries are downloaded to, from the instructions: where a part may be
    // kept for the next run.
    void destinations(std::set<std::string> paths) { m_destinations = std::move(paths); }
    // The line of a run the user cancelled, and of one the system closed (`signal`: "SIGTERM").
    // Each says how many entries were downloaded, and how many keep a part for the next run.
    std::string cancelLine() const;
    std::string closedLine(const std::string& signal) const;

  private:
    int m_tried = 0;
    int m_downloaded = 0;
    std::vector<std::string> m_failures;
    std::string m_stopped;
    std::string m_manifestRefusal;
    std::string m_nothingToDo;
    bool m_fault = false;
    std::set<std::string> m_notSaved;
    std::string m_lastFailureFile;
    std::string m_errorsFile;
    std::set<std::string> m_destinations;

    // "<N> entries downloaded", and the parts kept when there are any.
    std::string endedCounts() const;
};

}  // namespace vutra
