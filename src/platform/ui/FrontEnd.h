#pragma once
// The front-end interface: what the window's logic asks of whatever shows it (a Qt window, a
// terminal, nothing), and the events that flow back. Only qt/ includes the toolkit.

#include <cstdint>
#include <memory>
#include <string>

namespace vutra::ui {

enum MsgBoxStyle : int {
    kMsgNoIcon = 0,
    kMsgCritical = 16,     // stop sign
    kMsgInformation = 64,
};

enum UnloadMode : int16_t {
    kUnloadUser = 0,      // close box, Ctrl-C, SIGHUP
    kUnloadProgram = 1,   // CloseWindow
    kUnloadSystem = 2,    // SIGTERM: the system shuts down
};

// Events a front end raises into the window; they run synchronously on the program's thread.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void onLoad() = 0;                                     // the window is loaded
    virtual void onActivate() = 0;                                 // first activation only
    virtual void onCancelClick() = 0;                              // the Cancel button
    virtual void onQueryUnload(int16_t& cancel, int16_t mode) = 0;  // before the window closes
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    virtual void setEvents(WindowEvents* events) { m_events = events; }

    // Window operations; each one acts at once.
    virtual void setStatusText(const std::string& text) = 0;
    virtual void refreshStatus() = 0;
    virtual void setFileProgress(int16_t percent) = 0;
    virtual void setTitleText(const std::string& text) = 0;
    virtual void refreshWindow() = 0;
    virtual void addCompletedEntry(const std::string& title) = 0;
    virtual void markCompletedEntry(int32_t index, bool done) = 0;  // rows count from 0
    virtual void selectCompletedEntry(int32_t index) = 0;
    virtual int32_t completedEntryCount() const = 0;
    virtual void setTopMost(bool on) = 0;  // keeps position and size
    virtual void matchProgressColour() = 0;
    virtual void setWindowVisible(bool on) = 0;
    virtual void minimizeWindow() = 0;
    // Loads the window on first use (raising onLoad), then shows it; activation follows in run().
    virtual void showWindowModeless() = 0;
    // Unloads the window: raises onQueryUnload with kUnloadProgram; the window is gone unless
    // the handler cancels.
    virtual void closeWindow() = 0;
    virtual void mousePointer(bool busy) = 0;  // the hourglass

    // A message box with an OK button; modal where a user can answer it, else written and passed.
    virtual void msgBox(const std::string& text, int style, const std::string& title) = 0;

    // Handles pending window events (clicks, repaints, closes) and returns.
    virtual void yield() = 0;

    // One line "vutra: <text>" on standard error for whoever reads the run's log; control
    // characters are replaced. Not a window operation: no transcript records it.
    virtual void notice(const std::string& text);

    // The message loop: raises the first activation, then runs until no window is left.
    // Returns the exit status.
    virtual int run() = 0;

    virtual bool windowLoaded() const = 0;

protected:
    WindowEvents* events() const { return m_events; }
    // Closes asked for by signals since the last call, raised as the window's close events.
    // Front ends call it from yield() and their loop.
    void dispatchSignalCloses();
    // Runs a user's or the system's close: onQueryUnload, then the program ends unless cancelled.
    void requestClose(int16_t mode);
    // Marks the window gone; every front end calls it when its window is unloaded.
    virtual void windowUnloaded() = 0;

private:
    WindowEvents* m_events = nullptr;
};

// The front end of this run; a headless one until another is set.
FrontEnd& frontEnd();
void setFrontEnd(std::unique_ptr<FrontEnd> frontEnd);

// Chooses the front end from VUTRA_UI (qt, terminal, headless; default qt with a display, else
// terminal) and wraps it in the transcript when VUTRA_TRANSCRIPT names a file.
std::unique_ptr<FrontEnd> makeFrontEnd(int& argc, char** argv);

// Installs the handlers that turn Ctrl-C, SIGHUP (the user's close) and SIGTERM (the system's)
// into close events.
void installCloseSignals();

}  // namespace vutra::ui

namespace vutra {
// Lets the window handle its pending events, then returns.
void YieldToWindow();
}  // namespace vutra
