#include "platform/ui/qt/QtFrontEnd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs/Exit.h"

namespace vutra::ui {
namespace {

// Set once, before the handler is installed.
bool g_everyToolkitMessage = false;

QString qtext(const std::string& text) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace("\r\n", "\n");
    return s;
}

}  // namespace

void routeToolkitMessages() {
    // The toolkit's debug, info and warning messages ("This plugin does not support
    // propagateSizeHints()") say nothing the user can act on: they are for whoever debugs the
    // window, with VUTRA_QT_DEBUG=1 (debug and info only where the toolkit's logging rules ask
    // for them too). Critical and fatal ones are the run's. The toolkit may speak from any of its
    // threads: each message is one bounded line in one write.
    const char* debug = std::getenv("VUTRA_QT_DEBUG");
    g_everyToolkitMessage = debug && std::strcmp(debug, "1") == 0;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtCriticalMsg && type != QtFatalMsg && !g_everyToolkitMessage) return;
        char line[1024];
        const std::string text = message.simplified().toStdString();
        const int n = std::snprintf(line, sizeof line, "vutra: the window: %s\n", text.c_str());
        if (n < 0) return;
        std::size_t size = static_cast<std::size_t>(n);
        if (size >= sizeof line) {
            size = sizeof line - 1;
            line[size - 1] = '\n';  // a longer message is cut, its line still ended
        }
        while (::write(STDERR_FILENO, line, size) < 0 && errno == EINTR) {
        }
    });
}

// The toolkit aborts the process when no platform plugin can open its display, and nothing can
// be asked beforehand that decides as it would. So a child process tries it, quietly, and this one
// starts the toolkit only when that worked. A display that does not answer counts as unusable.
bool displayUsable(int argc, char** argv) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        int n = argc;
        QGuiApplication probe(n, argv);
        ::_exit(0);
    }
    int status = 0;
    for (int waited = 0; waited < 10000; waited += 20) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        ::usleep(20000);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

QtFrontEnd::QtFrontEnd(int& argc, char** argv) : m_app(std::make_unique<QApplication>(argc, argv)) {
    QApplication::setApplicationName("vutra");
    QApplication::setQuitOnLastWindowClosed(false);  // the window's logic decides when the program ends
    // Signals only set a flag; this turns them into close events while the loop or a yield runs.
    m_signalPoll = new QTimer(m_app.get());
    QObject::connect(m_signalPoll, &QTimer::timeout, m_app.get(), [this] { dispatchSignalCloses(); });
    m_signalPoll->start(50);
}

QtFrontEnd::~QtFrontEnd() = default;

void QtFrontEnd::drawStatusText(const std::string& text, bool /*changed*/) {
    if (!m_window) return;
    QLabel* label = m_window->statusText();
    // One line: a text too long for the strip ends in an ellipsis.
    QString line = qtext(text);
    // A wait before another try follows the status text (no transcript records it).
    if (!waitNote().empty()) line += QString::fromUtf8(" \u2014 ") + qtext(waitNote());
    line.replace('\n', ' ');
    label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, label->width()));
    label->setToolTip(line);
}

void QtFrontEnd::drawWaitNote(const std::string& /*note*/) {
    drawStatusText(status(), false);
}

void QtFrontEnd::repaintStatus() {
    if (m_window) m_window->statusStrip()->repaint();
}

void QtFrontEnd::drawFileProgress(int16_t percent) {
    if (m_window) m_window->progressStrip()->setPercent(percent);
}

void QtFrontEnd::drawTitleText(const std::string& text) {
    if (m_window) m_window->setWindowTitle(qtext(text));
}

void QtFrontEnd::repaintWindow() {
    if (m_window) m_window->repaint();
}

void QtFrontEnd::drawAddedEntry(const std::string& title) {
    if (!m_window) return;
    auto* item = new QListWidgetItem(qtext(title));
    // The check marks show the job's progress; the user cannot change them.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setCheckState(Qt::Unchecked);
    m_window->list()->addItem(item);
}

void QtFrontEnd::drawEntryMark(int32_t index, bool done) {
    if (!m_window) return;
    if (QListWidgetItem* item = m_window->list()->item(index)) {
        item->setCheckState(done ? Qt::Checked : Qt::Unchecked);
    }
}

void QtFrontEnd::drawSelectedEntry(int32_t index) {
    if (m_window) m_window->list()->setCurrentRow(index);
}

void QtFrontEnd::drawTopMost(bool on) {
    if (!m_window || m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
    // Changing the flag recreates the native window and hides it: put it back where it was.
    const QPoint position = m_window->pos();
    const bool visible = m_window->isVisible();
    const bool minimized = m_window->isMinimized();
    m_window->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    m_window->move(position);
    if (visible) {
        if (minimized) {
            m_window->showMinimized();
        } else {
            m_window->show();
        }
    }
}

void QtFrontEnd::drawProgressColour() {
    if (m_window) {
        m_window->progressStrip()->setBackground(m_window->statusStrip()->palette().color(QPalette::Window));
    }
}

void QtFrontEnd::drawVisible(bool on) {
    if (m_window) m_window->setVisible(on);
}

void QtFrontEnd::drawMinimized() {
    if (m_window) m_window->showMinimized();
}

void QtFrontEnd::createWindow() {
    m_window = std::make_unique<DownloaderWidget>();
    m_window->onCancelClicked = [this] { cancelClicked(); };
    m_window->onCloseBox = [this] { requestClose(kUnloadUser); };
}

void QtFrontEnd::showWindow(bool first) {
    if (!m_window) return;
    if (first) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            m_window->move(area.center() - QPoint(m_window->width() / 2, m_window->height() / 2));
        }
    }
    m_window->show();
}

void QtFrontEnd::destroyWindow() {
    if (m_window) {
        m_window->setUnloading();
        m_window->hide();
        // The close may come from inside one of the window's own handlers.
        m_window.release()->deleteLater();
    }
    QCoreApplication::exit(kExitDone);
}

void QtFrontEnd::drawMousePointer(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void QtFrontEnd::drawMsgBox(const std::string& text, int style, const std::string& title) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    if (style == kMsgCritical) icon = QMessageBox::Critical;
    if (style == kMsgInformation) icon = QMessageBox::Information;
    QWidget* parent =
        (m_window && m_window->isVisible() && !m_window->isMinimized()) ? m_window.get() : nullptr;
    QMessageBox box(icon, qtext(title), qtext(text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    if (!parent && m_window && m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    box.exec();
}

void QtFrontEnd::yield() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    dispatchSignalCloses();
}

int QtFrontEnd::runLoop() {
    // The first activation runs once, from inside the loop, whatever show events follow.
    QTimer::singleShot(0, m_app.get(), [this] {
        activate();
        if (!windowLoaded()) QCoreApplication::exit(kExitDone);
    });
    return QApplication::exec();
}

}  // namespace vutra::ui
