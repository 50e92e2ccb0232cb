// The reference error-report component "errs.Error": ErrorHandler saves each report as one JSON
// file in the report folder, and Action gives that file's path.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/automation/ComponentAbi.h"
#include "platform/fs/UniqueFd.h"

namespace {

constexpr int32_t kErrArgument = 5;     // invalid procedure call or argument
constexpr int32_t kErrFileAccess = 75;  // path/file access error
constexpr int32_t kErrNoMember = 438;   // no such property or method
constexpr int32_t kErrArgumentCount = 450;

struct Instance {
    std::string action;
};

struct Failure {
    int32_t number;
    std::string description;
};

// The component links nothing of the program, so it has its own thread-safe strerror.
std::string errnoText(int number) {
    char buffer[256];
    return ::strerror_r(number, buffer, sizeof buffer);
}

// The home folder of the user database, through getpwuid_r (no answer another thread can overwrite).
std::string passwdHome(uid_t uid) {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return rc == 0 && found && entry.pw_dir ? entry.pw_dir : "";
}

std::string envText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string reportFolder() {
    if (std::string dir = envText("ERRS_REPORT_DIR"); !dir.empty()) return dir;
    std::string state = envText("XDG_STATE_HOME");
    if (state.empty() || state.front() != '/') {
        std::string home = envText("HOME");
        if (home.empty()) {
            home = passwdHome(::getuid());
        }
        if (home.empty()) throw Failure{kErrFileAccess, "No home folder for the error reports"};
        state = home + "/.local/state";
    }
    return state + "/velmora/error-reports";
}

// Creates the folder and any missing parent, each private to the user.
void makeFolders(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Failure{kErrFileAccess, "Cannot create " + part + ": " + errnoText(errno)};
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Failure{kErrFileAccess, "Not a folder: " + dir};
    }
}

// A file in the folder without a name; where the file system cannot make one, a new hidden name
// (left in `temp`) stands in.
vutra::fs::UniqueFd createNameless(int dirFd, std::string& temp) {
    vutra::fs::UniqueFd fd(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = ".report-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
        fd.reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    return fd;
}

// The start of a report's name: the time in UTC and the process.
std::string reportStem() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return "report-" + std::string(stamp) + "-" + std::to_string(::getpid());
}

// Writes the file whole without a name, then gives it a new final name (never replacing an older
// report): a failure or a second fault on the way leaves nothing behind. Returns the final path.
std::string saveReport(const std::string& text) {
    std::string dir = reportFolder();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    makeFolders(dir);
    // The folder is resolved once: every name below is made in what was opened here.
    const vutra::fs::UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        const int err = errno;
        throw Failure{kErrFileAccess, "Cannot open " + dir + ": " + errnoText(err)};
    }
    std::string temp;
    vutra::fs::UniqueFd fd = createNameless(dirFd.get(), temp);
    // Whatever happens from here, the temporary name goes.
    const auto fail = [&](const std::string& what, int err) {
        fd.reset();
        if (!temp.empty()) ::unlinkat(dirFd.get(), temp.c_str(), 0);
        return Failure{kErrFileAccess, what + ": " + errnoText(err)};
    };
    if (!fd) {
        const int err = errno;
        throw fail("Cannot create a file in " + dir, err);
    }
    if (const int err = vutra::fs::writeAll(fd.get(), text.data(), text.size()); err != 0) {
        throw fail("Cannot write " + dir, err);
    }
    if (::fsync(fd.get()) != 0) {
        const int err = errno;
        throw fail("Cannot write in " + dir, err);
    }
    static std::atomic<unsigned> counter{0};
    const std::string stem = reportStem();
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = stem + "-" + std::to_string(counter++) + ".json";
        const int linked =
            temp.empty() ? ::linkat(AT_FDCWD, self.c_str(), dirFd.get(), name.c_str(), AT_SYMLINK_FOLLOW)
                         : ::linkat(dirFd.get(), temp.c_str(), dirFd.get(), name.c_str(), 0);
        if (linked == 0) {
            if (!temp.empty()) ::unlinkat(dirFd.get(), temp.c_str(), 0);
            return dir + "/" + name;
        }
        if (errno != EEXIST) break;
    }
    const int err = errno;
    throw fail("Cannot name the report in " + dir, err);
}

int32_t intArg(const vutra_arg& a) {
    if (a.type != VUTRA_I4) throw Failure{kErrArgument, "Invalid procedure call or argument"};
    return a.by_ref && a.i4_ref ? *a.i4_ref : a.i4;
}

std::string textArg(const vutra_arg& a) {
    if (a.type != VUTRA_TEXT) throw Failure{kErrArgument, "Invalid procedure call or argument"};
    return std::string(a.text ? a.text : "", a.text ? a.length : 0);
}

void errorHandler(Instance& self, const vutra_arg* args, size_t count) {
    if (count != 8)
        throw Failure{kErrArgumentCount, "Wrong number of arguments or invalid property assignment"};
    const nlohmann::json doc = {
        {"number", intArg(args[0])},     {"application", textArg(args[1])}, {"module", textArg(args[2])},
        {"procedure", textArg(args[3])}, {"description", textArg(args[4])}, {"line", intArg(args[5])},
        {"report", textArg(args[6])},    {"version", textArg(args[7])},
    };
    // A byte that is not UTF-8 must not cost the report: it is replaced, everything else kept.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    self.action = saveReport(text);
}

void* create() {
    return new (std::nothrow) Instance;
}

void release(void* instance) {
    delete static_cast<Instance*>(instance);
}

void invoke(void* instance, const char* member, int kind, const vutra_arg* args, size_t count,
            const vutra_host* host, vutra_result* result) {
    auto fail = [&](int32_t number, const std::string& description) {
        result->error_number = number;
        host->assign_text(result->error_description, description.data(), description.size());
    };
    try {
        Instance& self = *static_cast<Instance*>(instance);
        const std::string name = member ? member : "";
        if (kind == VUTRA_METHOD && name == "ErrorHandler") {
            errorHandler(self, args, count);
            result->type = VUTRA_EMPTY;
        } else if (kind == VUTRA_PROPERTY_GET && name == "Action") {
            result->type = VUTRA_TEXT;
            host->assign_text(result->text, self.action.data(), self.action.size());
        } else {
            fail(kErrNoMember, "Object doesn't support this property or method");
        }
    } catch (const Failure& f) {
        fail(f.number, f.description);
    } catch (const std::exception& e) {
        fail(kErrFileAccess, e.what());
    } catch (...) {
        fail(kErrFileAccess, "Unknown failure");
    }
}

const vutra_component_api kApi{VUTRA_COMPONENT_ABI, create, release, invoke};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vutra_component_api* vutra_component_entry(void) {
    return &kApi;
}
