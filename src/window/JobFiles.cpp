#include "window/JobFiles.h"

#include <cerrno>

#include "platform/fs/Exit.h"
#include "platform/fs/SafeFiles.h"
#include "platform/ui/FrontEnd.h"
#include "startup/modGlobal.h"

namespace vutra::jobfiles {

int32_t instructionsVersion(xml::XmlElement& vars) {
    if (!vars.HasValue("ver")) return 1;
    return textToLong(vars.GetValue("ver"));
}

std::string entryNameProblem(const std::string& name) {
    if (name.empty()) return "the entry has no file name";
    if (name.front() == '/') return "the file name \"" + name + "\" is an absolute path";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "the file name holds a control character";
    }
    if (name.back() == '/') return "the file name \"" + name + "\" names a folder";
    size_t start = 0;
    while (start <= name.size()) {
        const size_t slash = name.find('/', start);
        const std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return "the file name \"" + name + "\" leaves the updates folder";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // The downloader's own files beside a destination: a download of such a name would take the
    // place of another entry's part or record, or be swept away as a temporary file.
    const std::string last = name.substr(start);
    const auto endsWith = [&last](const std::string& tail) {
        return last.size() >= tail.size() && last.compare(last.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (last.rfind(".vutra-", 0) == 0 ||
        (last.front() == '.' && (endsWith(".part") || endsWith(".part.json"))))
        return "the file name \"" + name + "\" has the form of the downloader's own temporary files";
    return {};
}

std::optional<std::string> expectedSha256(xml::XmlElement& entry) {
    if (!entry.HasValue("sha256")) return std::nullopt;
    const std::string value = entry.GetValue("sha256");
    return value.empty() ? std::string("(empty)") : value;
}

JobFolderScope::JobFolderScope(const std::string& dataFolder) {
    holdDataFolder(dataFolder);
    fs::setJobFolder(dataFolder);
}

void holdDataFolder(const std::string& dataFolder) {
    // Any other data folder is the job's to refuse, with its own line.
    if (dataFolder.empty() || dataFolder.front() != '/' || dataFolder.back() != '/') return;
    const fs::FolderLockResult lock = fs::lockDataFolder(dataFolder);
    if (lock.state == fs::FolderLock::HeldElsewhere) {
        // The other run owns every job file, the results file included: this one leaves them all.
        ui::frontEnd().notice("deferred: another vutra is running for this data folder");
        endProgram(kExitDeferred);
    }
    // A missing folder is the job's to say; any other failure leaves this run unguarded, and says so.
    if (lock.state == fs::FolderLock::Unavailable && lock.failure.number != ENOENT &&
        lock.failure.number != ENOTDIR) {
        ui::frontEnd().notice("the data folder's lock \"" + dataFolder + fs::kDataFolderLockName +
                              "\" could not be taken (" + lock.failure.text +
                              "); this run goes on without it");
    }
}
JobFolderScope::~JobFolderScope() {
    fs::clearJobFolder();
}

std::optional<int32_t> EntryRows::rowOf(const xml::XmlElement& entry) const {
    for (const auto& [e, row] : m_rows) {
        if (e->IsSameElement(entry)) return row;
    }
    return std::nullopt;
}

}  // namespace vutra::jobfiles
