#include "window/JobSummary.h"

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
    std::string who = title.empty() ? "\"" + name + "\"" : "\"" + title + "\" (" + name + ")";
    m_failures.push_back("not downloaded: " + who + (error.empty() ? "" : ": " + error));
}

std::vector<std::string> JobSummary::endLines(const std::string& updatesFolder) const {
    std::vector<std::string> lines;
    if (!m_stopped.empty()) {
        lines.push_back("no entries downloaded: " + m_stopped);
    } else {
        lines.push_back("downloaded " + std::to_string(m_downloaded) + " of " + entries(m_tried) + " into " +
                        updatesFolder);
        lines.insert(lines.end(), m_failures.begin(), m_failures.end());
    }
    if (!m_lastFailureFile.empty())
        lines.push_back("the last failed download is described in " + m_lastFailureFile);
    if (!m_errorsFile.empty()) lines.push_back("the job's errors are recorded in " + m_errorsFile);
    return lines;
}

std::string JobSummary::cancelLine() const {
    return "cancelled: " + entries(m_downloaded) + " downloaded";
}

}  // namespace vutra
