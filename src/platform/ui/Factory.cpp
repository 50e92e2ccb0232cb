#include <cstdlib>
#include <cstring>

#include "platform/ui/FrontEnd.h"
#include "platform/ui/Transcript.h"
#include "platform/ui/headless/BasicFrontEnd.h"
#include "platform/ui/terminal/TerminalFrontEnd.h"

#ifdef VUTRA_HAVE_QT
namespace vutra::ui {
std::unique_ptr<FrontEnd> makeQtFrontEnd(int& argc, char** argv);
}
#endif

namespace vutra::ui {

std::unique_ptr<FrontEnd> makeFrontEnd([[maybe_unused]] int& argc, [[maybe_unused]] char** argv) {
    const char* ui = std::getenv("VUTRA_UI");
    std::string choice = ui ? ui : "";
    if (choice.empty()) {
        const bool display = (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) ||
                             (std::getenv("WAYLAND_DISPLAY") && *std::getenv("WAYLAND_DISPLAY"));
        choice = display ? "qt" : "terminal";
    }
    std::unique_ptr<FrontEnd> fe;
#ifdef VUTRA_HAVE_QT
    if (choice == "qt") fe = makeQtFrontEnd(argc, argv);
#endif
    if (!fe && choice == "headless") fe = std::make_unique<HeadlessFrontEnd>();
    if (!fe) fe = std::make_unique<TerminalFrontEnd>();
    if (const char* path = std::getenv("VUTRA_TRANSCRIPT"); path && *path) {
        fe = std::make_unique<TranscriptFrontEnd>(std::move(fe), path);
    }
    return fe;
}

}  // namespace vutra::ui
