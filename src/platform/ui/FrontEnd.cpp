#include "platform/ui/FrontEnd.h"

#include <unistd.h>

#include <csignal>

#include "platform/fs/Exit.h"
#include "platform/ui/headless/BasicFrontEnd.h"
#include "platform/ui/terminal/TerminalFrontEnd.h"

namespace vutra::ui {
namespace {

std::unique_ptr<FrontEnd> g_frontEnd;
volatile std::sig_atomic_t g_userClose = 0;
volatile std::sig_atomic_t g_systemClose = 0;

void onSignal(int sig) {
    if (sig == SIGINT || sig == SIGHUP) {
        g_userClose = 1;
    } else {
        g_systemClose = 1;
    }
}

}  // namespace

FrontEnd& frontEnd() {
    // A caller that uses a component on its own, with no window, still gets yields and boxes.
    if (!g_frontEnd) g_frontEnd = std::make_unique<HeadlessFrontEnd>();
    return *g_frontEnd;
}

void setFrontEnd(std::unique_ptr<FrontEnd> frontEnd) { g_frontEnd = std::move(frontEnd); }

void installCloseSignals() {
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // The other signals that would end the process take the system's close, so that its clean-up
    // runs; a closed pipe or a file-size limit become ordinary write errors.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU}) sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void FrontEnd::notice(const std::string& text) {
    // One write, so that the line stays whole beside other writers of standard error.
    const std::string line = "vutra: " + printable(text, false) + "\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void FrontEnd::dispatchSignalCloses() {
    if (g_userClose) {
        g_userClose = 0;
        requestClose(kUnloadUser);
    }
    if (g_systemClose) {
        g_systemClose = 0;
        requestClose(kUnloadSystem);
    }
}

void FrontEnd::requestClose(int16_t mode) {
    int16_t cancel = 0;
    if (m_events && windowLoaded()) m_events->onQueryUnload(cancel, mode);
    if (cancel) return;
    // The close goes on; with its window gone the program ends.
    windowUnloaded();
    endProgram(kExitCancelled);
}

}  // namespace vutra::ui

namespace vutra {

void YieldToWindow() { ui::frontEnd().yield(); }

}  // namespace vutra
