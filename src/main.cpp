// vutra: the background update downloader. Started with the path of an environment file.

#include <string>

#include "platform/fs/Exit.h"
#include "platform/settings/Settings.h"
#include "platform/ui/FrontEnd.h"
#include "startup/modGlobal.h"

int main(int argc, char** argv) {
    // The pass phrase arrives with the settings and the login after it: no core file and no
    // tracing by other users from the start.
    vutra::protectSecrets();

    // --help and --version are answered here, before the settings, so that a broken settings
    // file never hides them.

    // The settings come before anything else the program does: an invalid one ends it here.
    vutra::loadSettings();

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
    vutra::endProgram(vutra::ui::frontEnd().run());
}
