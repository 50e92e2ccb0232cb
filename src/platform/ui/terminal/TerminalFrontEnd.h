#pragma once
// Draws the window on standard error: one status line with a progress bar, the rows as they are
// checked, message boxes as blocks. Never waits for input. Without a terminal it writes plain
// lines with no control characters.

#include "platform/ui/FrontEnd.h"

namespace vutra::ui {

class TerminalFrontEnd : public FrontEnd {
  public:
    TerminalFrontEnd();
    ~TerminalFrontEnd() override;

    void notice(const std::string& text) override;

  private:
    void drawStatusText(const std::string& text, bool changed) override;
    void drawFileProgress(int16_t percent) override;
    void drawEntryMark(int32_t index, bool done) override;
    void drawMsgBox(const std::string& text, int style, const std::string& title) override;
    void drawClosing() override;
    void drawWaitNote(const std::string& note) override;

    // The status line that fits the terminal's width, without its control characters.
    std::string statusLine() const;
    void drawStatusLine();
    void clearStatusLine();
    void put(const std::string& text);
    // Bytes, rate and time left of the download under way; empty between downloads.
    std::string meterText(bool withRate) const;

    bool m_tty;
    bool m_lineShown = false;
    int m_lastPlainPercent = -1;
    bool m_plainWaitShown = false;  // plain output: the wait under way has had its line
};

// Text from outside made safe to print: control characters (but line breaks) become '?'.
std::string printable(const std::string& text, bool keepLineBreaks);

// The columns UTF-8 text takes on a terminal: East Asian wide characters two, combining marks none.
size_t displayWidth(const std::string& text);
// At most `columns` columns of UTF-8 text, ending in "..." when cut; a character is never split
// and a combining mark stays with its base.
std::string fitColumns(const std::string& text, size_t columns);
// "1.4 MiB", "512 B": a byte count as people read it.
std::string byteText(uint64_t bytes);

}  // namespace vutra::ui
