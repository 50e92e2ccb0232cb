#include "startup/modGlobal.h"

#include <cmath>
#include <cstdlib>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "platform/fs/AsciiCase.h"
#include "platform/fs/Files.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/Globals.h"

namespace vutra {
namespace {

constexpr const char* kModule = "modGlobal";
constexpr int32_t kInvalidHandle = -1;

bool m_bInDevelopment = false;
std::string g_programArguments;

// Stands in for the search handle: the dump shows whether the search found anything.
int32_t searchHandle(bool found) {
    return found ? 1 : kInvalidHandle;
}

}  // namespace

void setProgramArguments(const std::string& text) {
    g_programArguments = text;
}
const std::string& programArguments() {
    return g_programArguments;
}

std::string trimSpaces(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

Procedure modGlobalProcedure(const char* name, Procedure::DumpFn locals, Procedure::DumpFn parameters) {
    return Procedure(kModule, name, modGlobalVariables, std::move(locals), std::move(parameters));
}

std::string modGlobalVariables() {
    return VUTRA_DUMP(g_strEnv, g_strVelmoraVersion, g_strID, g_blnInIDE, g_strUser, g_strDataDir,
                      g_strInstDir, g_strAllUsersVelmoraDataDir, g_strThisUserVelmoraDataDir, g_lngSilent,
                      g_blnSilent, m_bInDevelopment);
}

bool textToBoolean(const std::string& text) {
    const std::string t = trimSpaces(text);
    const std::string lower = asciiLowered(t);
    if (lower == "true") return true;
    if (lower == "false") return false;
    if (!t.empty()) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // strtod also reads "inf", "nan" and hexadecimal, which are not numbers here.
        const bool plain = t.find_first_not_of("+-.0123456789eE") == std::string::npos;
        if (plain && end && *end == '\0' && std::isfinite(v)) return v != 0.0;
    }
    raiseError(RunError::TypeMismatch);
}

int32_t textToLong(const std::string& text) {
    const std::string t = trimSpaces(text);
    const bool plain = !t.empty() && t.find_first_not_of("+-.0123456789eE") == std::string::npos;
    char* end = nullptr;
    const double v = plain ? std::strtod(t.c_str(), &end) : 0.0;
    if (!plain || !end || *end != '\0' || !std::isfinite(v)) raiseError(RunError::TypeMismatch);
    const double rounded = std::nearbyint(v);  // the default rounding mode rounds half to even
    if (rounded < INT32_MIN || rounded > INT32_MAX) raiseError(RunError::Overflow);
    return static_cast<int32_t>(rounded);
}

bool InDevelopment() {
    auto proc = modGlobalProcedure("InDevelopment");
    proc.at(435);
    return m_bInDevelopment;
}

bool DoKillFile(std::string& strFilePath, int32_t& lngTrials) {
    // Every failure in here is passed over: a failed delete only shows as a false result.
    bool result = false;
    resumeNext([&] { fs::deleteFile(strFilePath); });
    resumeNext([&] { YieldToWindow(); });
    for (int32_t i = 0; i <= lngTrials && i <= INT16_MAX; ++i) {
        bool exists = true;
        resumeNext([&] { exists = FileExists(strFilePath); });
        if (!exists) return true;
        resumeNext([&] { YieldToWindow(); });
        fs::sleepMilliseconds(200);
    }
    return result;
}

bool FileExists(std::string& sSource) {
    int32_t hFile = 0;
    bool result = false;
    auto proc = modGlobalProcedure(
        "FileExists", [&] { return dumpRecordLocal("WFD", "WIN32_FIND_DATA") + VUTRA_DUMP(hFile); },
        [&] { return VUTRA_DUMP(sSource); });
    proc.at(285);
    const auto found = fs::findFirst(sSource);
    hFile = searchHandle(found.has_value());
    proc.at(290);
    result = hFile != kInvalidHandle;
    proc.at(295);
    // The search keeps nothing open, so there is nothing to close.
    proc.at(300);
    return result;
}

bool FolderExists(std::string& sFolder) {
    int32_t hFile = 0;
    bool result = false;
    auto proc = modGlobalProcedure(
        "FolderExists", [&] { return VUTRA_DUMP(hFile) + dumpRecordLocal("WFD", "WIN32_FIND_DATA"); },
        [&] { return VUTRA_DUMP(sFolder); });
    proc.at(330);
    sFolder = UnQualifyPath(sFolder);
    proc.at(335);
    const auto found = fs::findFirst(sFolder);
    hFile = searchHandle(found.has_value());
    proc.at(340);
    result = hFile != kInvalidHandle && found->isFolder;
    proc.at(345);
    return result;
}

std::string UnQualifyPath(std::string sFolder) {
    std::string result;
    auto proc = modGlobalProcedure("UnQualifyPath", {}, [&] { return VUTRA_DUMP(sFolder); });
    proc.at(375);
    sFolder = trimSpaces(sFolder);
    proc.at(380);
    if (!sFolder.empty() && sFolder.back() == '/') {
        proc.at(385);
        result = sFolder.substr(0, sFolder.size() - 1);
    } else {
        proc.at(395);
        result = sFolder;
    }
    return result;
}

}  // namespace vutra
