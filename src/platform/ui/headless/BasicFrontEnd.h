#pragma once
// A front end that keeps the window's state in memory and shows nothing. The headless front end
// is this plus the scripted clicks; the terminal front end draws this state on standard error.

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/FrontEnd.h"

namespace vutra::ui {

class BasicFrontEnd : public FrontEnd {
public:
    struct Row {
        std::string title;
        bool checked = false;
    };

    void setStatusText(const std::string& text) override { m_status = text; }
    void refreshStatus() override {}
    void setFileProgress(int16_t percent) override { m_percent = percent; }
    void setTitleText(const std::string& text) override { m_title = text; }
    void refreshWindow() override {}
    void addCompletedEntry(const std::string& title) override { m_rows.push_back({title, false}); }
    void markCompletedEntry(int32_t index, bool done) override;
    void selectCompletedEntry(int32_t index) override { m_selected = index; }
    int32_t completedEntryCount() const override { return static_cast<int32_t>(m_rows.size()); }
    void setTopMost(bool on) override { m_topMost = on; }
    void matchProgressColour() override {}
    void setWindowVisible(bool on) override { m_visible = on; }
    void minimizeWindow() override { m_minimized = true; }
    void showWindowModeless() override;
    void closeWindow() override;
    void mousePointer(bool busy) override { m_busy = busy; }
    void msgBox(const std::string&, int, const std::string&) override {}
    void yield() override { dispatchSignalCloses(); }
    int run() override;
    bool windowLoaded() const override { return m_loaded; }

    const std::vector<Row>& rows() const { return m_rows; }
    const std::string& title() const { return m_title; }
    const std::string& status() const { return m_status; }
    int16_t percent() const { return m_percent; }

protected:
    void windowUnloaded() override { m_loaded = false; }

    std::string m_title = "Downloading";
    std::string m_status;
    int16_t m_percent = 0;
    std::vector<Row> m_rows;
    int32_t m_selected = -1;
    bool m_topMost = false, m_visible = false, m_minimized = false, m_busy = false;
    bool m_loaded = false, m_activated = false;
};

// Shows nothing; clicks Cancel or the close box when VUTRA_HEADLESS_CANCEL_AT(_PERCENT) or
// VUTRA_HEADLESS_CLOSE_AT(_PERCENT) say so.
class HeadlessFrontEnd : public BasicFrontEnd {
public:
    HeadlessFrontEnd();
    void setFileProgress(int16_t percent) override;
    void yield() override;

private:
    long m_yields = 0;
    int m_maxPercentSeen = -1;
    long m_cancelAt = -1, m_closeAt = -1;
    int m_cancelAtPercent = -1, m_closeAtPercent = -1;
};

}  // namespace vutra::ui
