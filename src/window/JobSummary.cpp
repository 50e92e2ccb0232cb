#include "window/JobSummary.h"

#include <algorithm>

#include "platform/fs/Exit.h"
#include "platform/net/TempDownload.h"
#include "platform/ui/FrontEnd.h"

namespace vutra {
namespace {

std::string entries(int n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

}  // namespace

void JobSummary::begin() {
    *this = JobSummary();
}

void JobSummary::entry(bool downloaded, const std::string& title, const std::string& name,
                       const std::string& error) {
    ++m_tried;
    if (downloaded) {
        ++m_downloaded;
        return;
    }
    // The client's text ends with the refusal it was given.
    if (!m_manifestRefusal.empty() && error.size() >= m_manifestRefusal.size() &&
        error.compare(error.size() - m_manifestRefusal.size(), std::string::npos, m_manifestRefusal) == 0)
        return;
    std::string who = title.empty() ? "\"" + name + "\"" : "\"" + ui::shownTitle(title) + "\" (" + name + ")";
    m_failures.push_back("not downloaded: " + who + (error.empty() ? "" : ": " + error));
}

bool JobSummary::notSaved(const std::string& path) {
    return m_notSaved.insert(path).second;
}

int JobSummary::exitStatus() const {
    const bool undone = !m_stopped.empty() || m_fault || !m_notSaved.empty() || m_downloaded < m_tried;
    return undone ? kExitNotDownloaded : kExitDone;
}

std::vector<std::string> JobSummary::endLines(const std::string& updatesFolder) const {
    std::vector<std::string> lines;
    if (!m_stopped.empty()) {
        // The status line below gives the reason.
    } else if (!m_nothingToDo.empty()) {
        lines.push_back("no entries downloaded: " + m_nothingToDo);
    } else {
        lines.push_back("downloaded " + std::to_string(m_downloaded) + " of " + entries(m_tried) + " into " +
                        updatesFolder);
        lines.insert(lines.end(), m_failures.begin(), m_failures.end());
    }
    if (!m_lastFailureFile.empty())
        lines.push_back("the last failed download is described in " + m_lastFailureFile);
    if (!m_errorsFile.empty()) lines.push_back("the job's errors are recorded in " + m_errorsFile);
    if (exitStatus() == kExitNotDownloaded) {
        const std::string status = "exit status " + std::to_string(kExitNotDownloaded) + ": ";
        lines.push_back(status + (!m_stopped.empty() ? "nothing downloaded: " + m_stopped
                                                     : std::to_string(m_downloaded) + " of " +
                                                           std::to_string(m_tried) + " entries downloaded"));
    }
    return lines;
}

std::string JobSummary::endedCounts() const {
    std::string counts = entries(m_downloaded) + " downloaded";
    const auto kept = std::count_if(m_destinations.begin(), m_destinations.end(), net::keepsPart);
    if (kept > 0) counts += "; " + std::to_string(kept) + " partly downloaded, kept for the next run";
    return counts;
}

std::string JobSummary::cancelLine() const {
    return "cancelled: " + endedCounts();
}

std::string JobSummary::closedLine(const std::string& signal) const {
    return "closed by the system (" + signal + "): " + endedCounts();
}

}  // namespace vutra
