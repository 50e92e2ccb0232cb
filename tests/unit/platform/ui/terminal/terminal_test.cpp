// The terminal front end: a short run is readable in a log (no control characters) and, on a
// terminal, keeps its status line within the terminal's width.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"
#include "platform/fs/Files.h"
#include "platform/fs/Meter.h"
#include "platform/ui/terminal/TerminalFrontEnd.h"

namespace vutra::ui {
namespace {

// Points standard error at fd for the scope.
class StderrTo {
  public:
    explicit StderrTo(int fd) : m_saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrTo() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }

  private:
    int m_saved;
};

void shortRun(TerminalFrontEnd& fe) {
    fe.showWindowModeless();
    fe.setStatusText("Reading the list of files");
    fe.addCompletedEntry("Core library");
    fe.addCompletedEntry("Help \x1b[31mfiles\xc2\x9b");
    fe.setStatusText("Downloading Core library");
    for (int pct = 0; pct <= 100; pct += 7) fe.setFileProgress(static_cast<int16_t>(pct));
    fe.setFileProgress(100);
    fe.markCompletedEntry(0, true);
    fe.markCompletedEntry(1, false);
    fe.msgBox("The update will be installed when Velmora exits.\r\n\r\nThank you.", kMsgInformation,
              "Download Complete");
    fe.closeWindow();
}

TEST(Terminal, LogOfAShortRunIsPlainReadableText) {
    test::TempDir dir;
    const std::string path = dir.path() + "log.txt";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        StderrTo redirect(fd);
        TerminalFrontEnd fe;
        shortRun(fe);
        ::close(fd);
    }
    const std::string log = test::readFile(path);
    for (unsigned char c : log)
        ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c) << " in\n" << log;
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
    for (const char* expected :
         {"Downloading Core library\n", "  42%  Downloading Core library\n",
          "  100%  Downloading Core library\n", "[x] Core library\n", "[ ] Help ?[31mfiles?\n",
          "Information: Download Complete", "Velmora exits.\n\nThank you.\n[OK]"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << " in\n" << log;
    }
    // The start of a file needs no line of its own, and every progress line names the file.
    EXPECT_EQ(log.find("  0%"), std::string::npos) << log;
    EXPECT_EQ(log.find("%\n"), std::string::npos) << log;
}

TEST(Terminal, WidthsAreDisplayColumns) {
    const std::string cjk =
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE5\xB9\x95\xE6\x96\x87\xE4\xBB\xB6";  // six wide
    const std::string cafe = "Cafe\xCC\x81 au lait";  // e and a combining acute: one column
    struct Case {
        std::string text;
        size_t width;
        size_t columns;
        std::string fitted;
    };
    const Case cases[] = {
        {"Core library", 12, 12, "Core library"},
        {"Core library", 12, 8, "Core ..."},
        {cjk, 12, 12, cjk},
        {cjk, 12, 8, cjk.substr(0, 6) + "..."},  // a wide character is never cut in half
        {cjk, 12, 9, cjk.substr(0, 9) + "..."},
        {cafe, 12, 8, "Cafe\xCC\x81 ..."},  // the mark stays with its letter
        {"ab", 2, 1, "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
        EXPECT_EQ(fitColumns(c.text, c.columns), c.fitted) << c.text << " in " << c.columns;
        EXPECT_LE(displayWidth(fitColumns(c.text, c.columns)), c.columns) << c.text;
    }
}

// Runs `steps` with standard error on a terminal this wide and gives what it showed. `steps` gets
// the terminal's other end too, to type on it.
template <class F>
std::string onATerminal(unsigned short columns, F&& steps) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 20;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // Keys are echoed as a terminal echoes them ("^C"), but none becomes a signal to this process.
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag = (t.c_lflag | ECHO | ECHOCTL) & ~static_cast<tcflag_t>(ISIG);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string out;
    const auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    };
    {
        StderrTo redirect(slave);
        TerminalFrontEnd fe;
        fe.showWindowModeless();
        steps(fe, master, drain, out);
    }
    drain();
    ::close(master);
    ::close(slave);
    return out;
}

// What a terminal `columns` wide shows for `out` (ASCII, carriage returns, line feeds and erases
// to the line's end), and whether any line ran past the last column.
struct Screen {
    std::vector<std::string> lines{""};
    bool wrapped = false;
};
Screen render(const std::string& out, size_t columns) {
    Screen s;
    size_t col = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        std::string& line = s.lines.back();
        if (out.compare(i, 3, "\033[K") == 0) {
            line.resize(std::min(line.size(), col));
            i += 2;
        } else if (out[i] == '\r') {
            col = 0;
        } else if (out[i] == '\n') {
            s.lines.emplace_back();
            col = 0;
        } else {
            if (col == columns) {
                s.wrapped = true;
                s.lines.emplace_back();
                col = 0;
            }
            std::string& at = s.lines.back();
            if (col < at.size()) {
                at[col] = out[i];
            } else {
                at.resize(col, ' ');
                at += out[i];
            }
            ++col;
        }
    }
    return s;
}

// The lines the status line was drawn as, each after its erase.
std::vector<std::string> drawnLines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t start = 0; (start = out.find("\033[K", start)) != std::string::npos;) {
        start += 3;
        const size_t end = out.find_first_of("\r\n", start);
        lines.push_back(out.substr(start, (end == std::string::npos ? out.size() : end) - start));
    }
    return lines;
}

TEST(Terminal, StatusLineOnATerminalFitsItsWidth) {
    const std::string titles[] = {
        "Downloading a file whose title is far too long for a narrow terminal",
        "\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE5\xB9\x95\xE6\x96\x87\xE4\xBB\xB6"
        "\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE5\xB9\x95",
        "Cafe\xCC\x81 au lait, cre\xCC\x80me bru\xCC\x82le\xCC\x81"
        "e et the\xCC\x81 vert du matin",
    };
    for (const auto& title : titles) {
        const std::string out = onATerminal(50, [&](TerminalFrontEnd& fe, auto&&...) {
            fe.setStatusText(title);
            fe.setFileProgress(50);
            fe.markCompletedEntry(0, true);  // no such row: nothing printed
            fe.closeWindow();
        });
        EXPECT_NE(out.find("\r\033[K[###########...........]  50%  "), std::string::npos) << out;
        // Every redrawn line keeps three columns free, so the carriage return redraws all of it.
        for (const auto& line : drawnLines(out)) {
            EXPECT_LE(displayWidth(line), 47u) << line;
            if (line.find("50%") != std::string::npos) {
                EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
            }
        }
    }
}

// From wide to narrow the status line gives up the bar first, then the rate and time left, then
// the text, and never wraps.
TEST(Terminal, StatusLineShowsBytesRateAndTimeLeftAsWidthAllows) {
    const fs::MeterScope meter;
    fs::meterUpdate(3 << 19, 3 << 20);
    fs::sleepMilliseconds(600);  // the rate is given once half a second has passed
    struct Case {
        unsigned short columns;
        bool bar, rate, text;
    };
    for (const Case c :
         {Case{120, true, true, true}, Case{80, true, true, true}, Case{40, false, false, true},
          Case{30, false, false, false}, Case{12, false, false, false}}) {
        SCOPED_TRACE(c.columns);
        const std::string out = onATerminal(c.columns, [](TerminalFrontEnd& fe, auto&&...) {
            fe.setStatusText("Retrieving Help");
            fe.setFileProgress(50);
        });
        const auto lines = drawnLines(out);
        ASSERT_FALSE(lines.empty()) << out;
        const std::string& line = lines.back();
        EXPECT_LE(displayWidth(line), c.columns - 3u) << line;
        EXPECT_EQ(line.rfind('[', 0) == 0, c.bar) << line;
        if (c.columns >= 30) {
            EXPECT_NE(line.find("50%  1.5 MiB of 3.0 MiB"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("/s  ") != std::string::npos && line.find(" left") != std::string::npos, c.rate)
            << line;
        EXPECT_EQ(line.find("Retriev") != std::string::npos, c.text) << line;
        if (c.columns >= 80) {
            EXPECT_NE(line.find("  Retrieving Help"), std::string::npos) << line;
        }
        EXPECT_FALSE(render(out, c.columns).wrapped) << out;
    }
}

// Ctrl-C at a full line: the terminal's "^C" echo neither wraps the line nor stays on it, and the
// cancel line starts a line of its own.
TEST(Terminal, ACtrlCLeavesTheStatusLineWhole) {
    for (unsigned short columns : {40, 80}) {
        SCOPED_TRACE(columns);
        const std::string out =
            onATerminal(columns, [](TerminalFrontEnd& fe, int master, auto& drain, std::string& shown) {
                fe.setStatusText("Downloading a file whose title is far too long for any terminal at all");
                fe.setFileProgress(50);
                ASSERT_EQ(::write(master, "\x03", 1), 1);
                // The echo comes from the terminal's own work: wait for it, so that it lands where a
                // key pressed now would.
                for (int i = 0; i < 500 && shown.find("^C") == std::string::npos; ++i) {
                    fs::sleepMilliseconds(10);
                    drain();
                }
                ASSERT_NE(shown.find("^C"), std::string::npos) << shown;
                fe.closeWindow();
                fe.notice("cancelled: 0 entries downloaded");
            });
        const Screen screen = render(out, columns);
        EXPECT_FALSE(screen.wrapped) << out;
        std::vector<std::string> lines;
        for (const auto& l : screen.lines)
            if (!l.empty()) lines.push_back(l);
        ASSERT_GE(lines.size(), 2u) << out;
        EXPECT_EQ(lines.back(), "vutra: cancelled: 0 entries downloaded");
        const std::string& status = lines[lines.size() - 2];
        EXPECT_EQ(status.find("^C"), std::string::npos) << status;
        EXPECT_NE(status.find("50%  Downloading a"), std::string::npos) << status;
    }
}

// A wait before another try takes the place of the byte figures (which stopped) and counts down;
// when it ends the figures come back. Plain output gives each wait one line.
TEST(Terminal, AWaitTakesThePlaceOfTheFigures) {
    const fs::MeterScope meter;
    fs::meterUpdate(3 << 19, 3 << 20);
    const std::string out = onATerminal(100, [](TerminalFrontEnd& fe, auto&&...) {
        fe.setStatusText("Retrieving Help");
        fe.setFileProgress(50);
        fe.showWaitNote("retrying in 4 s (2 of 3)");
        fe.showWaitNote("retrying in 3 s (2 of 3)");
        fe.showWaitNote("");
    });
    const auto lines = drawnLines(out);
    ASSERT_GE(lines.size(), 4u) << out;
    const auto& waiting = lines[lines.size() - 3];
    EXPECT_NE(waiting.find("50%  retrying in 4 s (2 of 3)  Retrieving Help"), std::string::npos) << waiting;
    EXPECT_EQ(waiting.find("MiB"), std::string::npos) << waiting;
    EXPECT_NE(lines[lines.size() - 2].find("50%  retrying in 3 s (2 of 3)"), std::string::npos);
    EXPECT_NE(lines.back().find("50%  1.5 MiB of 3.0 MiB"), std::string::npos) << lines.back();
    // On a narrow terminal the wait is cut, not left out.
    for (const auto& [columns, shown] :
         {std::pair{40, "  0%  server busy, asking again in..."}, std::pair{20, "  0%  server b..."}}) {
        const auto narrow = drawnLines(onATerminal(columns, [](TerminalFrontEnd& fe, auto&&...) {
            fe.setStatusText("Connecting to Velmora...");
            fe.showWaitNote("server busy, asking again in 12 s");
        }));
        ASSERT_FALSE(narrow.empty());
        EXPECT_EQ(narrow.back(), shown);
    }

    test::TempDir dir;
    const std::string path = dir.path() + "log.txt";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        StderrTo redirect(fd);
        TerminalFrontEnd fe;
        fe.setStatusText("Connecting to Velmora...");
        for (const char* note : {"server busy, asking again in 2 s", "server busy, asking again in 1 s", "",
                                 "server busy, asking again in 4 s", ""})
            fe.showWaitNote(note);
        ::close(fd);
    }
    EXPECT_EQ(
        test::readFile(path),
        "Connecting to Velmora...\n  server busy, asking again in 2 s\n  server busy, asking again in 4 s\n");
}

TEST(Terminal, NoBareBarAfterTheClosingBox) {
    const std::string out = onATerminal(50, [](TerminalFrontEnd& fe, auto&&...) {
        fe.setStatusText("Saving results...");
        fe.setFileProgress(100);
        fe.setStatusText("");
        fe.msgBox("The files were downloaded successfully.", kMsgInformation, "Complete");
        fe.setWindowVisible(false);
        fe.closeWindow();
    });
    const auto box = out.find("[OK]");
    ASSERT_NE(box, std::string::npos) << out;
    EXPECT_EQ(out.find('[', box + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace vutra::ui

// An entry's title is shown, and written to the transcript, cut to 4,096 bytes, never inside a
// UTF-8 character.
TEST(FrontEnd, TitlesAreCutTo4096BytesOnACharacterBoundary) {
    const std::string a4094(4094, 'a');
    const struct {
        std::string title, shown;
    } cases[] = {
        {"Core library", "Core library"},
        {std::string(4096, 'a'), std::string(4096, 'a')},
        {std::string(5000, 'a'), std::string(4096, 'a')},
        {a4094 + "a\xc3\xa9", a4094 + "a"},                // é would straddle the cut
        {a4094 + "\xe2\x82\xac" + "x", a4094},             // so would €
        {a4094 + "\xc3\xa9" + "xyz", a4094 + "\xc3\xa9"},  // é ends exactly at the cut
    };
    for (const auto& c : cases) EXPECT_EQ(vutra::ui::shownTitle(c.title), c.shown) << c.title.size();
}
