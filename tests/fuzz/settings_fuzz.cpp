// The settings reader over any file: it ends in settings or in a line saying why not, never in a
// crash. The input is written to one private file, read as the only settings file of a run.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/settings/Settings.h"

extern char** environ;

namespace {

std::string settingsPath;
// Kept open and rewritten in place: truncating a file to nothing and closing it makes ext4 write
// it to disk, which would be most of the time of a run.
int settingsFd = -1;

void removeSettingsFile() {
    if (!settingsPath.empty()) unlink(settingsPath.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No setting of the machine may change what the input means.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VUTRA_", 6) == 0) names.emplace_back(*e, std::strcspn(*e, "="));
    }
    for (const auto& name : names) unsetenv(name.c_str());
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vutra-fuzz-settings-XXXXXX";
    settingsFd = mkstemp(pattern.data());
    if (settingsFd < 0) std::abort();
    settingsPath = pattern;
    std::atexit(removeSettingsFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (pwrite(settingsFd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(settingsFd, static_cast<off_t>(size)) != 0)
        std::abort();
    const vutra::SettingsRead read = vutra::readSettings({{settingsPath, true}}, "/nonexistent/");
    // A refused file always says why.
    if (!read.valid && read.messages.empty()) __builtin_trap();
    return 0;
}
