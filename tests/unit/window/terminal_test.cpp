// The terminal front end: a short run is readable in a log (no control characters) and, on a
// terminal, keeps its status line within the terminal's width.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "gtest/gtest.h"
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
         {"Downloading Core library\n", "100%\n", "[x] Core library\n", "[ ] Help ?[31mfiles?\n",
          "Information: Download Complete", "Velmora exits.\n\nThank you.\n[OK]"}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected << " in\n" << log;
    }
}

TEST(Terminal, StatusLineOnATerminalFitsItsWidth) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 50;
    ws.ws_row = 20;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    {
        StderrTo redirect(slave);
        TerminalFrontEnd fe;
        fe.showWindowModeless();
        fe.setStatusText("Downloading a file whose title is far too long for a narrow terminal");
        fe.setFileProgress(50);
        fe.markCompletedEntry(0, true);  // no such row: nothing printed
        fe.closeWindow();
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(master);
    ::close(slave);
    const std::string last = "\r\033[K[############............]  50%  Downloading a...";
    EXPECT_NE(out.find(last), std::string::npos) << out;
    // Every redrawn line stays within 50 columns, so the carriage return redraws all of it.
    size_t start = 0;
    while ((start = out.find("\033[K", start)) != std::string::npos) {
        start += 3;
        const size_t end = out.find_first_of("\r\n", start);
        EXPECT_LT((end == std::string::npos ? out.size() : end) - start, 50u);
    }
}

}  // namespace
}  // namespace vutra::ui
