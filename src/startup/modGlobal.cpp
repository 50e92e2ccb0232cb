#include "startup/modGlobal.h"

#include <cmath>
#include <cstdlib>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "errors/Support.h"
#include "platform/fs/Files.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "platform/xml/XmlElement.h"
#include "startup/Globals.h"
#include "window/frmDownloader.h"

namespace vutra {
namespace {

constexpr const char* kModule = "modGlobal";
constexpr const char* kCrLf = "\r\n";
constexpr int32_t kInvalidHandle = -1;

bool m_bInDevelopment = false;
std::string g_programArguments;

// The language's Trim: spaces only.
std::string trimSpaces(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Stands in for the search handle: the dump shows whether the search found anything.
int32_t searchHandle(bool found) { return found ? 1 : kInvalidHandle; }

// A procedure of this module: its name, and the dumps of its locals and its parameters.
Procedure procedure(const char* name, Procedure::DumpFn locals = {}, Procedure::DumpFn parameters = {}) {
    return Procedure(kModule, name, modGlobalVariables, std::move(locals), std::move(parameters));
}

}  // namespace

void setProgramArguments(const std::string& text) { g_programArguments = text; }
const std::string& programArguments() { return g_programArguments; }

std::string modGlobalVariables() {
    return VUTRA_DUMP(g_strEnv, g_strVelmoraVersion, g_strID, g_blnInIDE, g_strUser, g_strDataDir, g_strInstDir,
                      g_strAllUsersVelmoraDataDir, g_strThisUserVelmoraDataDir, g_lngSilent, g_blnSilent,
                      m_bInDevelopment);
}

bool textToBoolean(const std::string& text) {
    const std::string t = trimSpaces(text);
    std::string lower;
    for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") return true;
    if (lower == "false") return false;
    if (!t.empty()) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // strtod also reads "inf", "nan" and hexadecimal, which are not numbers here.
        const bool plain = t.find_first_not_of("+-.0123456789eE") == std::string::npos;
        if (plain && end && *end == '\0' && std::isfinite(v)) return v != 0.0;
    }
    raiseError(13);
}

int32_t textToLong(const std::string& text) {
    const std::string t = trimSpaces(text);
    const bool plain = !t.empty() && t.find_first_not_of("+-.0123456789eE") == std::string::npos;
    char* end = nullptr;
    const double v = plain ? std::strtod(t.c_str(), &end) : 0.0;
    if (!plain || !end || *end != '\0' || !std::isfinite(v)) raiseError(13);
    const double rounded = std::nearbyint(v);  // the default rounding mode rounds half to even
    if (rounded < INT32_MIN || rounded > INT32_MAX) raiseError(6);
    return static_cast<int32_t>(rounded);
}

void Main() {
    xml::XmlPtr kXml;
    std::string strCommandLine;
    std::string strMsg;
    auto proc = procedure("Main", [&] { return VUTRA_DUMP(kXml, strCommandLine, strMsg); });
    proc.at(5);
    vbcsInitialise();
    proc.at(10);
    g_blnInIDE = InDevelopment();
    proc.at(15);
    if (g_blnInIDE) {
        proc.at(20);
        strCommandLine = settings().devEnvPath;
    } else {
        proc.at(30);
        strCommandLine = programArguments();
    }
    proc.at(40);
    if (!FileExists(strCommandLine)) {
        proc.at(45);
        strMsg = "The environment file which tells the downloader where to save files is missing.  Please";
        proc.at(50);
        strMsg += std::string(kCrLf) + "write us at " + settings().supportEmail;
        proc.at(55);
        strMsg += std::string(" and we will repair the problem.  Thank you.") + kCrLf;
        proc.at(60);
        ui::frontEnd().msgBox(strMsg, ui::kMsgNoIcon, "Missing Environment File");
        proc.at(65);
        return;
    }
    proc.at(75);
    kXml = xml::XmlElement::create();
    proc.at(85);
    kXml->LoadFromFile(trimSpaces(strCommandLine));
    proc.at(90);
    g_strVelmoraVersion = kXml->GetItem("app_ver");
    proc.at(95);
    g_strID = kXml->GetItem("app_id");
    proc.at(100);
    g_strUser = kXml->GetItem("user");
    proc.at(105);
    g_strInstDir = kXml->GetItem("install_dir");
    proc.at(110);
    g_strDataDir = kXml->GetItem("data_dir");
    proc.at(115);
    g_strThisUserVelmoraDataDir = kXml->GetItem("this_user_app_data_dir");
    proc.at(120);
    g_strAllUsersVelmoraDataDir = kXml->GetItem("all_users_app_data_dir");
    proc.at(125);
    if (kXml->HasItem("silent")) {
        proc.at(130);
        g_blnSilent = textToBoolean(kXml->GetItem("silent"));
    }
    proc.at(140);
    kXml->AddChild("command_line", strCommandLine);
    proc.at(145);
    g_strEnv = kXml->GetXml();
    proc.at(155);
    kXml.reset();
    proc.at(160);
    frmDownloader::instance().Show();
}

bool InDevelopment() {
    auto proc = procedure("InDevelopment");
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
    auto proc = procedure(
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
    auto proc = procedure(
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
    auto proc = procedure("UnQualifyPath", {}, [&] { return VUTRA_DUMP(sFolder); });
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
