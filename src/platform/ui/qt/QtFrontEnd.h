#pragma once
// The real window, on Qt Widgets. Every call runs on the program's only thread; the window's
// events are raised from yield() and from the event loop of run(). It only draws: the state and
// the life cycle are the front end's.

#include <QApplication>
#include <QTimer>
#include <memory>

#include "platform/ui/FrontEnd.h"
#include "platform/ui/qt/DownloaderWidget.h"

namespace vutra::ui {

class QtFrontEnd : public FrontEnd {
  public:
    QtFrontEnd(int& argc, char** argv);
    ~QtFrontEnd() override;

    void yield() override;

    // The window while it is loaded, else null; for tests and screenshots.
    DownloaderWidget* window() const { return m_window.get(); }

  private:
    void createWindow() override;
    void showWindow(bool first) override;
    void destroyWindow() override;
    void drawStatusText(const std::string& text, bool changed) override;
    void repaintStatus() override;
    void drawFileProgress(int16_t percent) override;
    void drawTitleText(const std::string& text) override;
    void repaintWindow() override;
    void drawAddedEntry(const std::string& title) override;
    void drawEntryMark(int32_t index, bool done) override;
    void drawSelectedEntry(int32_t index) override;
    void drawTopMost(bool on) override;
    void drawProgressColour() override;
    void drawVisible(bool on) override;
    void drawMinimized() override;
    void drawMousePointer(bool busy) override;
    void drawMsgBox(const std::string& text, int style, const std::string& title) override;
    void drawWaitNote(const std::string& note) override;
    int runLoop() override;

    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<DownloaderWidget> m_window;  // after m_app: it goes first
    QTimer* m_signalPoll = nullptr;
    bool m_busy = false;
};

// True when the toolkit can open its display; tried in a child process, since the toolkit ends
// the process when it cannot.
bool displayUsable(int argc, char** argv);

// From here on the toolkit's own messages are lines of the program ("vutra: the window: ...").
void routeToolkitMessages();

}  // namespace vutra::ui
