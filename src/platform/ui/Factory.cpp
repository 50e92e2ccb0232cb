#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui/FrontEnd.h"
#include "platform/ui/headless/HeadlessFrontEnd.h"
#include "platform/ui/terminal/TerminalFrontEnd.h"

#ifdef VUTRA_HAVE_QT
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/fs/Exit.h"
#include "platform/fs/Files.h"
#include "platform/ui/QtModule.h"
#endif

namespace vutra::ui {
namespace {

bool hasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The front end of a run without a display: the terminal when someone may be watching standard
// error, else none, so that an unattended run (cron, systemd, a pipe) writes only its own lines.
std::string withoutDisplay() {
    return ::isatty(STDERR_FILENO) == 1 ? "terminal" : "headless";
}

#ifdef VUTRA_HAVE_QT

std::string envShown(const char* name) {
    const char* v = std::getenv(name);
    return std::string(name) + "=\"" + (v ? v : "") + "\"";
}

void cannotShow(const std::string& why) {
    std::fprintf(stderr, "vutra: the window cannot %s; %s\n", why.c_str(),
                 withoutDisplay() == "terminal" ? "showing progress on the terminal" : "going on without it");
}

// Beside the program in the build tree, else in the installed prefix's lib/vutra/frontends/ (a
// folder of its own: the linker's cache has no business with it). Never from the
// environment or the working folder: outside input does not choose code to load.
std::string qtModulePath() {
    const std::string& folder = fs::programFolder();
    if (folder.empty()) return {};
    std::string beside = folder + kQtModuleName;
    struct stat st {};
    if (!fs::isSystemProgramFolder(folder) && ::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return beside;
    return std::filesystem::path(fs::programFolder() + "../lib/vutra/frontends/" + kQtModuleName)
        .lexically_normal();
}

// The Qt front end, or null (having said why) when no window can be shown. The module stays
// loaded for the rest of the run: the toolkit is not made to be unloaded.
std::unique_ptr<FrontEnd> loadQtFrontEnd(int& argc, char** argv) {
    const auto noDisplay = [] {
        cannotShow("open a display (" + envShown("DISPLAY") + ", " + envShown("WAYLAND_DISPLAY") + ")");
        return nullptr;
    };
    // Without any display the toolkit is not even loaded.
    if (!hasEnv("QT_QPA_PLATFORM") && !hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) return noDisplay();
    const std::string path = qtModulePath();
    if (path.empty()) {
        cannotShow("be shown (the program's folder cannot be known)");
        return nullptr;
    }
    // An installed program without its window package: say which package brings it.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        cannotShow("be shown (" + printable(path, false) +
                   " is missing: the vutra-window package installs it)");
        return nullptr;
    }
    // Its code runs in this process: neither it nor its folder may be anyone else's to change.
    // One planted where others can write is refused like an invalid setting.
    if (::stat(path.c_str(), &st) == 0) {
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        for (const std::string& checked : {folder, path}) {
            if (const std::string why = fs::whyNotTrusted(checked); !why.empty()) {
                std::fprintf(stderr, "vutra: %s: the window module is not used: it is %s\n", checked.c_str(),
                             why.c_str());
                endProgram(kExitBadSettings);
            }
        }
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* error = ::dlerror();
        cannotShow("be shown (" + printable(error ? error : path, false) + ")");
        return nullptr;
    }
    const auto* version = static_cast<const char*>(::dlsym(module, kQtModuleVersionSymbol));
    const auto entry = reinterpret_cast<QtModuleEntry>(::dlsym(module, kQtModuleEntrySymbol));
    if (!version || !entry || std::strcmp(version, VUTRA_VERSION_TEXT) != 0) {
        cannotShow("be shown (" + path + " is not the window of vutra " VUTRA_VERSION_TEXT ")");
        return nullptr;
    }
    FrontEnd* frontEnd = entry(&argc, argv);
    if (!frontEnd) return noDisplay();
    return std::unique_ptr<FrontEnd>(frontEnd);
}

#endif

}  // namespace

std::unique_ptr<FrontEnd> makeFrontEnd([[maybe_unused]] int& argc, [[maybe_unused]] char** argv) {
    const char* ui = std::getenv("VUTRA_UI");
    std::string choice = ui ? ui : "";
    if (choice.empty()) choice = hasEnv("DISPLAY") || hasEnv("WAYLAND_DISPLAY") ? "qt" : withoutDisplay();
    std::unique_ptr<FrontEnd> fe;
#ifdef VUTRA_HAVE_QT
    if (choice == "qt") fe = loadQtFrontEnd(argc, argv);
#endif
    if (!fe && choice == "qt") choice = withoutDisplay();
    if (!fe && choice == "headless") fe = std::make_unique<HeadlessFrontEnd>();
    if (!fe) fe = std::make_unique<TerminalFrontEnd>();
    if (const char* path = std::getenv("VUTRA_TRANSCRIPT"); path && *path) fe->writeTranscript(path);
    return fe;
}

}  // namespace vutra::ui
