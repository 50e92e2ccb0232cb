#include "platform/ui/terminal/TerminalFrontEnd.h"

#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/fs/Meter.h"

namespace vutra::ui {
namespace {

// The bar's cells: as many as the line has room for, within these bounds; fewer and it is left out.
constexpr size_t kBarMost = 24;
constexpr size_t kBarLeast = 8;
// Columns the status text keeps before a bar is drawn beside it.
constexpr size_t kStatusRoom = 16;
// Columns left free at the end of the status line: one, because a line that fills the last column
// makes some terminals wrap; two for the "^C" the terminal echoes when Ctrl-C is pressed, which
// would otherwise wrap the line and leave its redraw on a line of its own.
constexpr size_t kFreeColumns = 3;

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

// The next code point of UTF-8 text at `i`, which moves past it; a byte that does not start a
// valid sequence stands for itself.
char32_t nextCodePoint(const std::string& text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + static_cast<size_t>(extra) >= text.size()) {
        ++i;
        return c;
    }
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

// Columns of one code point, from the C library's tables for UTF-8 (whatever this process's own
// locale is); a character it does not know takes one.
int columnsOf(char32_t cp) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (cp < 0x80) return 1;
    if (!utf8) return 1;
    const locale_t previous = ::uselocale(utf8);
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    ::uselocale(previous);
    return w < 0 ? 1 : w;
}

}  // namespace

size_t displayWidth(const std::string& text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) width += static_cast<size_t>(columnsOf(nextCodePoint(text, i)));
    return width;
}

std::string fitColumns(const std::string& text, size_t columns) {
    if (displayWidth(text) <= columns) return text;
    if (columns < 4) return std::string(columns, '.');
    const size_t keep = columns - 3;
    size_t width = 0, end = 0;
    for (size_t i = 0; i < text.size();) {
        const int w = columnsOf(nextCodePoint(text, i));
        // A combining mark (no width) goes with the character before it.
        if (w > 0 && width + static_cast<size_t>(w) > keep) break;
        width += static_cast<size_t>(w);
        end = i;
    }
    return text.substr(0, end) + "...";
}

std::string byteText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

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

std::string TerminalFrontEnd::meterText(bool withRate) const {
    const auto m = fs::meterNow();
    if (!m || m->received == 0) return {};
    std::string text = byteText(m->received);
    if (m->total > 0) text += " of " + byteText(static_cast<uint64_t>(m->total));
    if (!withRate || m->seconds < 0.5) return text;
    const double rate = static_cast<double>(m->moved) / m->seconds;
    text += "  " + byteText(static_cast<uint64_t>(rate)) + "/s";
    if (m->total > 0 && static_cast<uint64_t>(m->total) > m->received && rate > 0) {
        const long left =
            std::lround((static_cast<double>(m->total) - static_cast<double>(m->received)) / rate);
        char buf[32];
        if (left >= 3600) {
            std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld left", left / 3600, left / 60 % 60, left % 60);
        } else {
            std::snprintf(buf, sizeof buf, "%ld:%02ld left", left / 60, left % 60);
        }
        text += std::string("  ") + buf;
    }
    return text;
}

std::string TerminalFrontEnd::statusLine() const {
    const int pct = std::clamp<int>(percent(), 0, 100);
    std::string pctText = std::to_string(pct) + "%";
    pctText.insert(0, 4 - std::min<size_t>(4, pctText.size()), ' ');
    // The line must never wrap, or the carriage return would redraw only its last part.
    size_t width = 80;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    size_t room = width > pctText.size() + kFreeColumns ? width - pctText.size() - kFreeColumns : 0;
    // What is shown when room is short, most needed first: the percentage, the figures (all of
    // them, else the bytes alone), the start of the status text, the bar, the rest of the text.
    // A wait says why nothing moves, in place of figures of bytes that stopped.
    const bool waiting = !waitNote().empty();
    std::string meter = waiting ? printable(waitNote(), false) : meterText(true);
    if (!waiting && meter.size() + 2 > room) meter = meterText(false);
    // A wait cut short still says that the job waits, where no figure would.
    if (meter.size() + 2 > room)
        meter = waiting && room >= 2 + 4 ? fitColumns(meter, room - 2) : std::string();
    if (!meter.empty()) room -= meter.size() + 2;
    const std::string text = printable(status(), false);
    const size_t textNeeds = text.empty() ? 0 : 2 + std::min(kStatusRoom, displayWidth(text));
    std::string line;
    if (room >= textNeeds + kBarLeast + 3) {
        const size_t cells = std::min(kBarMost, room - textNeeds - 3);
        const size_t filled = static_cast<size_t>(pct) * cells / 100;
        line = "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "] ";
        room -= cells + 3;
    }
    line += pctText;
    if (!meter.empty()) line += "  " + meter;
    // A text cut to less than a few columns says nothing.
    if (!text.empty() && room >= 2 + 4) line += "  " + fitColumns(text, room - 2);
    return line;
}

void TerminalFrontEnd::drawStatusLine() {
    put("\r\033[K" + statusLine());
    m_lineShown = true;
}

void TerminalFrontEnd::drawStatusText(const std::string& text, bool changed) {
    if (m_tty) {
        drawStatusLine();
    } else if (changed && !text.empty()) {
        put(printable(text, false) + "\n");
    }
}

void TerminalFrontEnd::drawFileProgress(int16_t percent) {
    if (m_tty) {
        drawStatusLine();
        return;
    }
    // Plain output: a line at each tenth, naming the file, so a log stays short and readable. The
    // start needs none: the status line before it said which file comes.
    const int pct = std::clamp<int>(percent, 0, 100);
    const int tenth = pct / 10;
    if (tenth == m_lastPlainPercent) return;
    m_lastPlainPercent = tenth;
    if (pct == 0) return;
    std::string line = "  " + std::to_string(pct) + "%";
    if (!status().empty()) line += "  " + printable(status(), false);
    const std::string meter = meterText(false);
    if (!meter.empty()) line += "  (" + meter + ")";
    put(line + "\n");
}

void TerminalFrontEnd::drawEntryMark(int32_t index, bool done) {
    clearStatusLine();
    m_lastPlainPercent = -1;
    put(std::string(done ? "[x] " : "[ ] ") + printable(rows()[static_cast<size_t>(index)].title, false) +
        "\n");
    if (m_tty) drawStatusLine();
}

void TerminalFrontEnd::drawMsgBox(const std::string& text, int style, const std::string& title) {
    clearStatusLine();
    std::string block = "\n== " + std::string(styleWord(style)) + ": " + printable(title, false) + " ==\n";
    std::string body = printable(text, true);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    block += body + "\n[OK]\n\n";
    put(block);
    // The status line comes back with the next change; drawn now, a closing box would be
    // followed by a bare bar.
}

void TerminalFrontEnd::notice(const std::string& text) {
    const bool redraw = m_tty && m_lineShown;
    clearStatusLine();
    FrontEnd::notice(text);
    if (redraw) drawStatusLine();
}

void TerminalFrontEnd::drawWaitNote(const std::string& note) {
    if (m_tty) {
        drawStatusLine();
        return;
    }
    // Plain output: one line as each wait begins, not one a second.
    if (!note.empty() && !m_plainWaitShown) put("  " + printable(note, false) + "\n");
    m_plainWaitShown = !note.empty();
}

void TerminalFrontEnd::drawClosing() {
    // The last state stays on screen: end the status line rather than erase it, drawn once more
    // so that a "^C" the terminal echoed after it goes.
    if (m_tty && m_lineShown) put("\r\033[K" + statusLine() + "\n");
    m_lineShown = false;
}

}  // namespace vutra::ui
