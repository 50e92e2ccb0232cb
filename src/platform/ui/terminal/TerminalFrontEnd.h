#pragma once
// Draws the window on standard error: one status line with a progress bar, the rows as they are
// checked, message boxes as blocks. Never waits for input. Without a terminal it writes plain
// lines with no control characters.

#include "platform/ui/headless/BasicFrontEnd.h"

namespace vutra::ui {

class TerminalFrontEnd : public BasicFrontEnd {
  public:
    TerminalFrontEnd();
    ~TerminalFrontEnd() override;

    void setStatusText(const std::string& text) override;
    void setFileProgress(int16_t percent) override;
    void markCompletedEntry(int32_t index, bool done) override;
    void msgBox(const std::string& text, int style, const std::string& title) override;
    void closeWindow() override;
    void notice(const std::string& text) override;

  private:
    void drawStatusLine();
    void clearStatusLine();
    void put(const std::string& text);

    bool m_tty;
    bool m_lineShown = false;
    int m_lastPlainPercent = -1;
};

// Text from outside made safe to print: control characters (but line breaks) become '?'.
std::string printable(const std::string& text, bool keepLineBreaks);

}  // namespace vutra::ui
