#include "platform/ui/FrontEnd.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/fs/Exit.h"
#include "platform/fs/Files.h"
#include "platform/ui/Transcript.h"
#include "platform/ui/terminal/TerminalFrontEnd.h"

namespace vutra::ui {
namespace {

using json = nlohmann::ordered_json;

std::unique_ptr<FrontEnd> g_frontEnd;
volatile std::sig_atomic_t g_userClose = 0;
volatile std::sig_atomic_t g_systemClose = 0;  // the signal of the system's close, or 0

void onSignal(int sig) {
    noteCloseSignal();
    if (sig == SIGINT || sig == SIGHUP) {
        g_userClose = 1;
    } else {
        g_systemClose = sig;
    }
}

// Every window operation is written before it is drawn, so the transcript keeps the order in
// which the program asked for them even when drawing one raises further events.
void record(Transcript* transcript, const json& line) {
    if (transcript) transcript->write(line);
}

json op(const char* name) {
    return json{{"op", name}};
}

}  // namespace

FrontEnd& frontEnd() {
    // A caller that uses a component on its own, with no window, still gets yields and boxes.
    if (!g_frontEnd) g_frontEnd = std::make_unique<FrontEnd>();
    return *g_frontEnd;
}

void setFrontEnd(std::unique_ptr<FrontEnd> frontEnd) {
    g_frontEnd = std::move(frontEnd);
}

void installCloseSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // The other signals that would end the process take the system's close, so that its clean-up
    // runs; a closed pipe or a file-size limit become ordinary write errors.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

FrontEnd::FrontEnd() = default;
FrontEnd::~FrontEnd() = default;

void FrontEnd::writeTranscript(const std::string& path) {
    m_transcript = std::make_unique<Transcript>(path);
}

void FrontEnd::setStatusText(const std::string& text) {
    record(m_transcript.get(), {{"op", "SetStatusText"}, {"text", text}});
    const bool changed = text != m_status;
    m_status = text;
    drawStatusText(text, changed);
}

void FrontEnd::showWaitNote(const std::string& note) {
    if (note == m_waitNote) return;
    m_waitNote = note;
    drawWaitNote(note);
}

void FrontEnd::refreshStatus() {
    record(m_transcript.get(), op("RefreshStatus"));
    repaintStatus();
}

void FrontEnd::setFileProgress(int16_t percent) {
    record(m_transcript.get(), {{"op", "SetFileProgress"}, {"percent", percent}});
    m_percent = percent;
    drawFileProgress(percent);
}

void FrontEnd::setTitleText(const std::string& text) {
    record(m_transcript.get(), {{"op", "SetTitleText"}, {"text", text}});
    m_title = text;
    drawTitleText(text);
}

void FrontEnd::refreshWindow() {
    record(m_transcript.get(), op("RefreshWindow"));
    repaintWindow();
}

std::string shownTitle(std::string title) {
    if (title.size() <= kMaxTitleBytes) return title;
    size_t keep = kMaxTitleBytes;
    // The first byte left out continues a character: that character goes whole.
    while (keep > 0 && (static_cast<unsigned char>(title[keep]) & 0xC0) == 0x80) --keep;
    title.resize(keep);
    return title;
}

void FrontEnd::addCompletedEntry(const std::string& entryTitle) {
    const std::string title = shownTitle(entryTitle);
    record(m_transcript.get(), {{"op", "AddCompletedEntry"}, {"title", title}});
    m_rows.push_back({title, false});
    drawAddedEntry(title);
}

void FrontEnd::markCompletedEntry(int32_t index, bool done) {
    record(m_transcript.get(), {{"op", "MarkCompletedEntry"}, {"index", index}, {"done", done}});
    if (index < 0 || index >= completedEntryCount()) return;
    m_rows[static_cast<size_t>(index)].checked = done;
    drawEntryMark(index, done);
}

void FrontEnd::selectCompletedEntry(int32_t index) {
    record(m_transcript.get(), {{"op", "SelectCompletedEntry"}, {"index", index}});
    drawSelectedEntry(index);
}

void FrontEnd::setTopMost(bool on) {
    record(m_transcript.get(), {{"op", "SetTopMost"}, {"on", on}});
    drawTopMost(on);
}

void FrontEnd::matchProgressColour() {
    record(m_transcript.get(), op("MatchProgressColour"));
    drawProgressColour();
}

void FrontEnd::setWindowVisible(bool on) {
    record(m_transcript.get(), {{"op", "SetWindowVisible"}, {"on", on}});
    drawVisible(on);
}

void FrontEnd::minimizeWindow() {
    record(m_transcript.get(), op("MinimizeWindow"));
    drawMinimized();
}

void FrontEnd::showWindowModeless() {
    record(m_transcript.get(), op("ShowWindowModeless"));
    const bool first = !m_loaded;
    if (first) {
        createWindow();
        m_loaded = true;
        if (m_events) m_events->onLoad();
        // The load may have unloaded the window again.
        if (!m_loaded) return;
    }
    showWindow(first);
}

void FrontEnd::closeWindow() {
    record(m_transcript.get(), op("CloseWindow"));
    drawClosing();
    if (!m_loaded) return;
    int16_t cancel = 0;
    if (m_events) m_events->onQueryUnload(cancel, kUnloadProgram);
    if (!cancel) unload();
}

void FrontEnd::mousePointer(bool busy) {
    record(m_transcript.get(), {{"op", "MousePointer"}, {"busy", busy}});
    drawMousePointer(busy);
}

void FrontEnd::msgBox(const std::string& text, int style, const std::string& title) {
    record(m_transcript.get(), {{"op", "MsgBox"}, {"title", title}, {"text", text}, {"style", style}});
    drawMsgBox(text, style, title);
}

void FrontEnd::notice(const std::string& text) {
    // One write, so that the line stays whole beside other writers of standard error.
    const std::string line = "vutra: " + printable(text, false) + "\n";
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

int FrontEnd::run() {
    if (!m_loaded) return kExitDone;
    return runLoop();
}

int FrontEnd::runLoop() {
    activate();
    while (m_loaded) {
        dispatchSignalCloses();
        fs::sleepMilliseconds(20);
    }
    return kExitDone;
}

void FrontEnd::activate() {
    if (m_activated || !m_loaded) return;
    m_activated = true;
    if (m_events) m_events->onActivate();
}

void FrontEnd::cancelClicked() {
    if (m_loaded && m_events) m_events->onCancelClick();
}

void FrontEnd::dispatchSignalCloses() {
    clearCloseSignal();
    if (g_userClose) {
        g_userClose = 0;
        requestClose(kUnloadUser);
    }
    if (g_systemClose) {
        m_closingSignal = g_systemClose;
        g_systemClose = 0;
        requestClose(kUnloadSystem);
    }
}

std::string FrontEnd::closingSignalName() const {
    if (m_closingSignal == 0) return {};
    const char* abbrev = ::sigabbrev_np(m_closingSignal);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(m_closingSignal);
}

void FrontEnd::requestClose(int16_t mode) {
    // The window's last state stays on screen, ended, before whatever the close writes.
    if (m_loaded) drawClosing();
    int16_t cancel = 0;
    if (m_events && m_loaded) m_events->onQueryUnload(cancel, mode);
    if (cancel) return;
    // The close goes on; with its window gone the program ends.
    unload();
    endProgram(kExitCancelled);
}

void FrontEnd::unload() {
    m_loaded = false;
    destroyWindow();
}

}  // namespace vutra::ui

namespace vutra {

void YieldToWindow() {
    ui::frontEnd().yield();
}

}  // namespace vutra
