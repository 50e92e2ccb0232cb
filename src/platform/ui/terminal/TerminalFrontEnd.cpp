#include "platform/ui/terminal/TerminalFrontEnd.h"

#include <unistd.h>

#include <algorithm>

namespace vutra::ui {
namespace {

constexpr int kBarWidth = 24;

const char* styleWord(int style) {
    switch (style) {
        case kMsgCritical: return "Error";
        case kMsgInformation: return "Information";
        default: return "Message";
    }
}

}  // namespace

std::string printable(const std::string& text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && keepLineBreaks) continue;
        if (c == '\n' && keepLineBreaks) {
            out += '\n';
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TerminalFrontEnd::TerminalFrontEnd() : m_tty(::isatty(STDERR_FILENO) == 1) {}

TerminalFrontEnd::~TerminalFrontEnd() {
    if (m_lineShown) put("\n");
}

void TerminalFrontEnd::put(const std::string& text) {
    [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

void TerminalFrontEnd::clearStatusLine() {
    if (m_tty && m_lineShown) put("\r\033[K");
    m_lineShown = false;
}

void TerminalFrontEnd::drawStatusLine() {
    const int pct = std::clamp<int>(m_percent, 0, 100);
    const int filled = pct * kBarWidth / 100;
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    std::string pctText = std::to_string(pct) + "%";
    pctText.insert(0, 4 - std::min<size_t>(4, pctText.size()), ' ');
    std::string status = printable(m_status, false);
    if (status.size() > 60) status = status.substr(0, 57) + "...";
    put("\r\033[K" + bar + pctText + "  " + status);
    m_lineShown = true;
}

void TerminalFrontEnd::setStatusText(const std::string& text) {
    const bool changed = text != m_status;
    BasicFrontEnd::setStatusText(text);
    if (m_tty) {
        drawStatusLine();
    } else if (changed && !text.empty()) {
        put(printable(text, false) + "\n");
    }
}

void TerminalFrontEnd::setFileProgress(int16_t percent) {
    BasicFrontEnd::setFileProgress(percent);
    if (m_tty) {
        drawStatusLine();
        return;
    }
    // Plain output: a line at each tenth, so a log stays short.
    const int tenth = std::clamp<int>(percent, 0, 100) / 10;
    if (tenth != m_lastPlainPercent) {
        m_lastPlainPercent = tenth;
        put("  " + std::to_string(std::clamp<int>(percent, 0, 100)) + "%\n");
    }
}

void TerminalFrontEnd::markCompletedEntry(int32_t index, bool done) {
    BasicFrontEnd::markCompletedEntry(index, done);
    if (index < 0 || index >= completedEntryCount()) return;
    clearStatusLine();
    m_lastPlainPercent = -1;
    put(std::string(done ? "[x] " : "[ ] ") + printable(m_rows[static_cast<size_t>(index)].title, false) + "\n");
    if (m_tty) drawStatusLine();
}

void TerminalFrontEnd::msgBox(const std::string& text, int style, const std::string& title) {
    clearStatusLine();
    std::string block = "\n== " + std::string(styleWord(style)) + ": " + printable(title, false) + " ==\n";
    std::string body = printable(text, true);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    block += body + "\n[OK]\n\n";
    put(block);
    if (m_tty && m_loaded) drawStatusLine();
}

void TerminalFrontEnd::closeWindow() {
    clearStatusLine();
    BasicFrontEnd::closeWindow();
}

}  // namespace vutra::ui
