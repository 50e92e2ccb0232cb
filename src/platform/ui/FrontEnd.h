#pragma once
// The front end: what the window's logic asks of whatever shows it (a Qt window, a terminal,
// nothing), and the events that flow back. The front end itself keeps the window's state and its
// life cycle (load, show, close, the message loop, closes by signal) and writes the transcript;
// a back end only draws what it is told. Only qt/ includes the toolkit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vutra::ui {

enum MsgBoxStyle : int {
    kMsgNoIcon = 0,
    kMsgCritical = 16,  // stop sign
    kMsgInformation = 64,
};

enum UnloadMode : int16_t {
    kUnloadUser = 0,     // close box, Ctrl-C, SIGHUP
    kUnloadProgram = 1,  // CloseWindow
    kUnloadSystem = 2,   // SIGTERM: the system shuts down
};

// Events a front end raises into the window; they run synchronously on the program's thread.
class WindowEvents {
  public:
    virtual ~WindowEvents() = default;
    virtual void onLoad() = 0;                                      // the window is loaded
    virtual void onActivate() = 0;                                  // first activation only
    virtual void onCancelClick() = 0;                               // the Cancel button
    virtual void onQueryUnload(int16_t& cancel, int16_t mode) = 0;  // before the window closes
};

class Transcript;

// The most of an entry's title that is shown or written to the transcript: a title is a line of a
// list, and one of hundreds of megabytes would cost as much again in every copy of it.
constexpr size_t kMaxTitleBytes = 4096;
// `title` cut to kMaxTitleBytes, never inside a UTF-8 character.
std::string shownTitle(std::string title);

// Shows nothing: the state is kept, nothing is drawn. Back ends derive from it and draw.
class FrontEnd {
  public:
    struct Row {
        std::string title;
        bool checked = false;
    };

    FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;
    virtual ~FrontEnd();

    void setEvents(WindowEvents* events) { m_events = events; }
    // Appends one JSON object per window operation to the file at `path` from now on.
    void writeTranscript(const std::string& path);

    // Window operations; each one acts at once.
    void setStatusText(const std::string& text);
    void refreshStatus();
    void setFileProgress(int16_t percent);
    void setTitleText(const std::string& text);
    void refreshWindow();
    void addCompletedEntry(const std::string& title);
    void markCompletedEntry(int32_t index, bool done);  // rows count from 0
    void selectCompletedEntry(int32_t index);
    int32_t completedEntryCount() const { return static_cast<int32_t>(m_rows.size()); }
    void setTopMost(bool on);  // keeps position and size
    void matchProgressColour();
    void setWindowVisible(bool on);
    void minimizeWindow();
    // Loads the window on first use (raising onLoad), then shows it; activation follows in run().
    void showWindowModeless();
    // Unloads the window: raises onQueryUnload with kUnloadProgram; the window is gone unless
    // the handler cancels.
    void closeWindow();
    void mousePointer(bool busy);  // the hourglass

    // A message box with an OK button; modal where a user can answer it, else written and passed.
    void msgBox(const std::string& text, int style, const std::string& title);

    // Handles pending window events (clicks, repaints, closes) and returns.
    virtual void yield() { dispatchSignalCloses(); }

    // What the job waits for before it tries again ("server busy, asking again in 12 s"), shown
    // beside the status text until an empty note ends it. Not a window operation: no transcript
    // records it.
    void showWaitNote(const std::string& note);
    const std::string& waitNote() const { return m_waitNote; }

    // One line "vutra: <text>" on standard error for whoever reads the run's log; control
    // characters are replaced. Not a window operation: no transcript records it.
    virtual void notice(const std::string& text);

    // The message loop: raises the first activation, then runs until no window is left.
    // Returns the exit status.
    int run();

    bool windowLoaded() const { return m_loaded; }
    // The signal of the system's close under way ("SIGTERM"); empty when the system asked none.
    std::string closingSignalName() const;

    const std::vector<Row>& rows() const { return m_rows; }
    const std::string& title() const { return m_title; }
    const std::string& status() const { return m_status; }
    int16_t percent() const { return m_percent; }

  protected:
    WindowEvents* events() const { return m_events; }
    // Closes asked for by signals since the last call, raised as the window's close events.
    // Back ends call it from yield() and their loop.
    void dispatchSignalCloses();
    // The user's or the system's close: onQueryUnload, then the program ends unless cancelled.
    void requestClose(int16_t mode);
    // The Cancel button, while the window is loaded.
    void cancelClicked();
    // Raises the first activation, once; the message loop calls it when it starts.
    void activate();

  private:
    // The back end's part. Each is called after the state has changed and the transcript line is
    // written, and only draws; none of them does anything here.
    virtual void createWindow() {}              // before onLoad
    virtual void showWindow(bool /*first*/) {}  // first: just loaded
    virtual void destroyWindow() {}             // the window is unloaded
    virtual void drawStatusText(const std::string& /*text*/, bool /*changed*/) {}
    virtual void repaintStatus() {}
    virtual void drawFileProgress(int16_t /*percent*/) {}
    virtual void drawTitleText(const std::string& /*text*/) {}
    virtual void repaintWindow() {}
    virtual void drawAddedEntry(const std::string& /*title*/) {}
    virtual void drawEntryMark(int32_t /*index*/, bool /*done*/) {}  // an existing row only
    virtual void drawSelectedEntry(int32_t /*index*/) {}
    virtual void drawTopMost(bool /*on*/) {}
    virtual void drawProgressColour() {}
    virtual void drawVisible(bool /*on*/) {}
    virtual void drawMinimized() {}
    virtual void drawClosing() {}  // before the close is asked
    virtual void drawMousePointer(bool /*busy*/) {}
    virtual void drawMsgBox(const std::string& /*text*/, int /*style*/, const std::string& /*title*/) {}
    virtual void drawWaitNote(const std::string& /*note*/) {}  // only when it changed
    // Waits for events until the window is unloaded and returns the exit status; calls activate()
    // first. Here nobody clicks: a window left open waits for a signal to close it.
    virtual int runLoop();

    void unload();

    WindowEvents* m_events = nullptr;
    std::unique_ptr<Transcript> m_transcript;
    bool m_loaded = false;
    bool m_activated = false;
    int m_closingSignal = 0;

    std::string m_title = "Downloading";
    std::string m_status;
    std::string m_waitNote;
    int16_t m_percent = 0;
    std::vector<Row> m_rows;
};

// The front end of this run; one that shows nothing until another is set.
FrontEnd& frontEnd();
void setFrontEnd(std::unique_ptr<FrontEnd> frontEnd);

// Chooses the front end from VUTRA_UI (qt, terminal, headless; default qt with a display, else
// terminal) and has it write the transcript when VUTRA_TRANSCRIPT names a file. The Qt front end
// is a module beside the program, loaded only when it is chosen.
std::unique_ptr<FrontEnd> makeFrontEnd(int& argc, char** argv);

// Installs the handlers that turn Ctrl-C, SIGHUP (the user's close) and SIGTERM (the system's)
// into close events.
void installCloseSignals();

}  // namespace vutra::ui

namespace vutra {
// Lets the window handle its pending events, then returns.
void YieldToWindow();
}  // namespace vutra
