// vutra: the background update downloader. Started with the path of an environment file.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Main.h"
#include "platform/fs/Exit.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/modGlobal.h"

#ifndef VUTRA_VERSION_TEXT
#define VUTRA_VERSION_TEXT "0.0.0"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: vutra ENVIRONMENT-FILE\n"
    "       vutra --help | -h | --version | -V\n"
    "\n"
    "The update downloader of Velmora. The main application starts it with the path of an\n"
    "environment file; vutra fetches the files listed in the user's data folder (vars.xml) into\n"
    "its updates/ folder and writes the results beside them (vars_downloaded.xml).\n"
    "\n"
    "The whole command line is the environment file's path: several words are joined with single\n"
    "blanks and quotes stay part of it. --help and --version are answered only when no file of\n"
    "that name exists.\n"
    "\n"
    "Settings (each later one overrides the keys it sets): vutra.conf in the program's folder\n"
    "(not in /usr/bin or /usr/local/bin), /etc/vutra/vutra.conf, $XDG_CONFIG_HOME/vutra/vutra.conf,\n"
    "then one VUTRA_<KEY> environment variable per key. VUTRA_CONFIG=FILE reads FILE instead of\n"
    "the three files. site_host, and for the FTP job the pass phrase, must be set.\n"
    "\n"
    "Environment: VUTRA_UI=qt|terminal|headless chooses the front end (default: qt with a display,\n"
    "else terminal when standard error is one, else headless); VUTRA_TRANSCRIPT=FILE\n"
    "records every window operation; ERRS_REPORT_DIR is where error reports go.\n"
    "\n"
    "Exit status: 0 every listed file downloaded (or none listed); 1 ended by an error report;\n"
    "2 cancelled or closed; 3 environment file missing; 4 invalid or missing settings;\n"
    "5 not every listed file downloaded, or nothing could be (no instructions, no usable data\n"
    "folder, no credentials, no connection, a results or error file not saved): the last line\n"
    "on standard error then says how many were downloaded, or why none was; 6 deferred: another\n"
    "vutra is running for the same data folder, nothing was done (try again later).\n"
    "\n"
    "See vutra(1).\n";

// A lone --help or --version is a question, unless a file by that name is the environment file.
bool answeredOption(int argc, char** argv) {
    if (argc != 2) return false;
    const char* arg = argv[1];
    const bool help = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
    const bool version = std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0;
    if (!help && !version) return false;
    struct stat st {};
    if (::lstat(arg, &st) == 0) return false;
    std::fputs(help ? kUsage : "vutra " VUTRA_VERSION_TEXT "\n", stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The pass phrase arrives with the settings and the login after it: no core file and no
    // tracing by other users from the start.
    vutra::protectSecrets();

    // --help and --version are answered here, before the settings, so that a broken settings
    // file never hides them.
    if (answeredOption(argc, argv)) return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;

    // The settings come before anything else the program does: an invalid one ends it here, and
    // so does an empty one the job needs, before the environment file is looked at.
    vutra::loadSettings();
    vutra::requireJobSettings();
    vutra::applyBackgroundPriority();

    // The argument text is the rest of the command line taken whole.
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += ' ';
        args += argv[i];
    }
    vutra::setProgramArguments(args);

    // The toolkit sees no arguments, so none of the path can be taken for one of its options.
    int uiArgc = 1;
    char* uiArgv[] = {argv[0], nullptr};
    vutra::ui::setFrontEnd(vutra::ui::makeFrontEnd(uiArgc, uiArgv));
    vutra::ui::installCloseSignals();

    vutra::Main();
    // Without a window, Main found no environment file.
    if (!vutra::ui::frontEnd().windowLoaded()) vutra::endProgram(vutra::kExitMissingEnv);
    const int status = vutra::ui::frontEnd().run();
    vutra::endProgram(status == vutra::kExitDone ? vutra::jobExitStatus() : status);
}
