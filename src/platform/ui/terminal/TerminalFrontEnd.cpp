#include "platform/ui/terminal/TerminalFrontEnd.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace vutra::ui {
namespace {

constexpr int kBarWidth = 24;

const char* styleWord(int style) {
    switch (style) {
        case kMsgCritical:
            return "Error";
        case kMsgInformation:
            return "Information";
        default:
            return "Message";
    }
}

// At most `columns` characters of UTF-8 text, ending in "..." when cut; a character is not split.
std::string utf8Prefix(const std::string& text, size_t columns) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    if (chars <= columns) return text;
    if (columns < 4) return std::string(columns, '.');
    size_t keep = columns - 3, i = 0, seen = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == keep) break;
    }
    return text.substr(0, i) + "...";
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
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // the C1 controls, which some terminals obey as escapes
            ++i;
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
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    bar += "] ";
    std::string pctText = std::to_string(pct) + "%";
    pctText.insert(0, 4 - std::min<size_t>(4, pctText.size()), ' ');
    // The line must never wrap, or the carriage return would redraw only its last part.
    size_t room = 60;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        const size_t used = bar.size() + pctText.size() + 2 + 1;
        room = ws.ws_col > used ? ws.ws_col - used : 0;
    }
    std::string status = utf8Prefix(printable(m_status, false), room);
    put("\r\033[K" + bar + pctText + (status.empty() ? "" : "  " + status));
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
    put(std::string(done ? "[x] " : "[ ] ") + printable(m_rows[static_cast<size_t>(index)].title, false) +
        "\n");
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

void TerminalFrontEnd::notice(const std::string& text) {
    const bool redraw = m_tty && m_lineShown;
    clearStatusLine();
    FrontEnd::notice(text);
    if (redraw) drawStatusLine();
}

void TerminalFrontEnd::closeWindow() {
    // The last state stays on screen: end the status line rather than erase it.
    if (m_tty && m_lineShown) put("\n");
    m_lineShown = false;
    BasicFrontEnd::closeWindow();
}

}  // namespace vutra::ui
