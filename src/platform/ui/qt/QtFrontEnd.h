#pragma once
// The real window, on Qt Widgets. Every call runs on the program's only thread; the window's
// events are raised from yield() and from the event loop of run().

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

    void setStatusText(const std::string& text) override;
    void refreshStatus() override;
    void setFileProgress(int16_t percent) override;
    void setTitleText(const std::string& text) override;
    void refreshWindow() override;
    void addCompletedEntry(const std::string& title) override;
    void markCompletedEntry(int32_t index, bool done) override;
    void selectCompletedEntry(int32_t index) override;
    int32_t completedEntryCount() const override;
    void setTopMost(bool on) override;
    void matchProgressColour() override;
    void setWindowVisible(bool on) override;
    void minimizeWindow() override;
    void showWindowModeless() override;
    void closeWindow() override;
    void mousePointer(bool busy) override;
    void msgBox(const std::string& text, int style, const std::string& title) override;
    void yield() override;
    int run() override;
    bool windowLoaded() const override { return m_loaded; }

    // The window while it is loaded, else null; for tests and screenshots.
    DownloaderWidget* window() const { return m_window; }

  protected:
    void windowUnloaded() override;

  private:
    std::unique_ptr<QApplication> m_app;
    DownloaderWidget* m_window = nullptr;
    QTimer* m_signalPoll = nullptr;
    std::string m_status;
    bool m_loaded = false;
    bool m_activated = false;
    bool m_busy = false;
};

// The Qt front end, or null when no display can be reached (the caller then picks another).
std::unique_ptr<FrontEnd> makeQtFrontEnd(int& argc, char** argv);

}  // namespace vutra::ui
