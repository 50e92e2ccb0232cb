#pragma once
// Wraps a front end and appends one JSON object per window operation to a file, in the order the
// operations happen. Queries, events and yields are not written.

#include <cstdio>
#include <memory>

#include "platform/ui/FrontEnd.h"

namespace vutra::ui {

class TranscriptFrontEnd : public FrontEnd {
public:
    TranscriptFrontEnd(std::unique_ptr<FrontEnd> inner, const std::string& path);
    ~TranscriptFrontEnd() override;

    void setEvents(WindowEvents* events) override;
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
    void notice(const std::string& text) override;
    int run() override;
    bool windowLoaded() const override;

protected:
    void windowUnloaded() override {}

private:
    void write(const std::string& jsonLine);

    std::unique_ptr<FrontEnd> m_inner;
    int m_fd = -1;
    std::string m_last;  // collapses repeated progress and title lines
};

}  // namespace vutra::ui
