// The Qt front end on the offscreen platform: the window's layout, texts, check marks, top-most
// state, message boxes and the first activation. A screenshot is saved as a test artifact.

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>

#include "Process.h"
#include "gtest/gtest.h"
#include "platform/ui/qt/QtFrontEnd.h"

namespace vutra::ui {
namespace {

struct RecordingEvents : WindowEvents {
    int loads = 0, activations = 0, cancels = 0;
    std::vector<int16_t> unloadModes;
    std::function<void()> activate;
    void onLoad() override { ++loads; }
    void onActivate() override {
        ++activations;
        if (activate) activate();
    }
    void onCancelClick() override { ++cancels; }
    void onQueryUnload(int16_t& cancel, int16_t mode) override {
        unloadModes.push_back(mode);
        if (mode == kUnloadUser) cancel = -1;  // the real window ends the program here
    }
};

class QtWindow : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "window_qt_tests";
        static char* argv[] = {name, nullptr};
        s_frontEnd = std::make_unique<QtFrontEnd>(argc, argv);
    }
    static void TearDownTestSuite() { s_frontEnd.reset(); }

    void SetUp() override {
        s_frontEnd->setEvents(&m_events);
        s_frontEnd->showWindowModeless();
        ASSERT_NE(s_frontEnd->window(), nullptr);
        QCoreApplication::processEvents();
    }

    DownloaderWidget& window() { return *s_frontEnd->window(); }
    template <class T>
    T* child(const char* name) {
        T* w = window().findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    static inline std::unique_ptr<QtFrontEnd> s_frontEnd;
    RecordingEvents m_events;
};

// What the toolkit says of itself reaches the run's lines only when it is critical or fatal, unless
// whoever runs it debugs the window. Each run in a child, which installs the handler for good.
TEST(ToolkitMessages, OnlyCriticalOnesUnlessTheWindowIsDebugged) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "vutra: the window: a critical one\n"},
        {"0", "vutra: the window: a critical one\n"},
        {"1", "vutra: the window: a warning\nvutra: the window: a critical one\n"},
    };
    for (const auto& [debug, err] : cases) {
        SCOPED_TRACE(debug ? debug : "(not set)");
        test::Process child([debug = debug] {
            if (debug) {
                ::setenv("VUTRA_QT_DEBUG", debug, 1);
            } else {
                ::unsetenv("VUTRA_QT_DEBUG");
            }
            routeToolkitMessages();
            qInfo("an info");
            qWarning("a warning");
            qCritical("a  critical\none");
            return 0;
        });
        const test::RunResult r = child.wait();
        EXPECT_EQ(r.status, 0);
        // Info lines follow the toolkit's own logging rules too, which may leave them out.
        std::string shown = r.err;
        if (const size_t info = shown.find("vutra: the window: an info\n"); info != std::string::npos)
            shown.erase(info, std::string("vutra: the window: an info\n").size());
        EXPECT_EQ(shown, err);
    }
}

TEST_F(QtWindow, LayoutTextsAndFonts) {
    EXPECT_EQ(window().windowTitle(), "Downloading");
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().size(), QSize(436, 183));
    EXPECT_EQ(window().minimumSize(), window().maximumSize());  // a fixed border
    const Qt::WindowFlags flags = window().windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(window().windowIcon().isNull());

    struct Expected {
        const char* name;
        QRect geometry;
    };
    // Positions in twips divided by 15; the labels may only grow about their centres.
    for (const Expected& e :
         {Expected{"lstCompleted", {0, 0, 257, 154}}, Expected{"bpCancel", {312, 112, 73, 33}},
          Expected{"elsProgAll", {0, 155, 436, 28}}, Expected{"elsProgFile", {0, 0, 436, 9}}}) {
        EXPECT_EQ(child<QWidget>(e.name)->geometry(), e.geometry) << e.name;
    }
    for (const Expected& e : {Expected{"lbl", {264, 8, 169, 55}}, Expected{"lbl2", {296, 64, 105, 21}}}) {
        const QRect g = child<QWidget>(e.name)->geometry();
        EXPECT_EQ(g.center().x(), e.geometry.center().x()) << e.name;
        EXPECT_EQ(g.top(), e.geometry.top()) << e.name;
        EXPECT_GE(g.width(), e.geometry.width()) << e.name;
        EXPECT_TRUE(window().rect().contains(g)) << e.name;
    }

    QLabel* lbl = child<QLabel>("lbl");
    EXPECT_EQ(lbl->text(), "Velmora");
    EXPECT_EQ(lbl->palette().color(QPalette::WindowText), QColor(0, 0, 192));
    EXPECT_EQ(QFontInfo(lbl->font()).pixelSize(), 48);  // 36 pt at 96 dpi
    // A metric-compatible serif stands for Times New Roman.
    EXPECT_TRUE(QFontInfo(lbl->font()).family().contains("Serif") ||
                QFontInfo(lbl->font()).family().contains("Times"))
        << QFontInfo(lbl->font()).family().toStdString();
    QLabel* lbl2 = child<QLabel>("lbl2");
    EXPECT_EQ(lbl2->text(), "Downloader");
    EXPECT_TRUE(lbl2->font().bold());
    EXPECT_EQ(QFontInfo(lbl2->font()).pixelSize(), 16);
    EXPECT_EQ(child<QPushButton>("bpCancel")->text(), "Cancel");
    // Every label fits its text.
    for (QLabel* l : {lbl, lbl2}) EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString();
}

TEST_F(QtWindow, OperationsShowInTheWidgetsAndScreenshot) {
    s_frontEnd->addCompletedEntry("Core library");
    s_frontEnd->addCompletedEntry("Help files");
    s_frontEnd->addCompletedEntry("Templates");
    s_frontEnd->markCompletedEntry(0, true);
    s_frontEnd->markCompletedEntry(1, true);
    s_frontEnd->markCompletedEntry(1, false);
    s_frontEnd->markCompletedEntry(7, true);  // no such row
    s_frontEnd->selectCompletedEntry(2);
    s_frontEnd->setStatusText("Downloading Templates");
    s_frontEnd->setFileProgress(42);
    s_frontEnd->setTitleText("42% Complete");
    s_frontEnd->matchProgressColour();
    s_frontEnd->refreshWindow();

    QListWidget* list = window().list();
    ASSERT_EQ(s_frontEnd->completedEntryCount(), 3);
    EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    EXPECT_EQ(list->item(2)->checkState(), Qt::Unchecked);
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_EQ(window().statusText()->text(), "Downloading Templates");
    EXPECT_EQ(window().progressStrip()->percent(), 42);
    EXPECT_EQ(window().windowTitle(), "42% Complete");
    EXPECT_EQ(window().progressStrip()->background(),
              window().statusStrip()->palette().color(QPalette::Window));

    // A status text too long for the strip stays on one line.
    s_frontEnd->setStatusText(std::string(300, 'x') + "\nsecond line");
    EXPECT_FALSE(window().statusText()->text().contains('\n'));
    EXPECT_LE(window().statusText()->fontMetrics().horizontalAdvance(window().statusText()->text()),
              window().statusText()->width());
    s_frontEnd->setStatusText("Downloading Templates");

    QDir().mkpath(VUTRA_ARTIFACT_DIR);
    const QString platform = QGuiApplication::platformName();
    const QString path = QString(VUTRA_ARTIFACT_DIR) + "/window-" + platform + ".png";
    ASSERT_TRUE(window().grab().save(path)) << path.toStdString();
    if (platform != "offscreen") {
        // On a real display server, also what the server shows: the window as mapped on screen.
        QWindow* handle = window().windowHandle();
        for (int i = 0; i < 200 && !(handle && handle->isExposed()); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            handle = window().windowHandle();
        }
        s_frontEnd->refreshWindow();
        QCoreApplication::processEvents();
        const QPixmap screen = window().screen()->grabWindow(0);
        ASSERT_TRUE(screen.save(QString(VUTRA_ARTIFACT_DIR) + "/screen-" + platform + ".png"));
    }
}

// A wait before another try follows the status text in the strip, a later status text keeps it
// beside it, and it goes when the wait ends.
TEST_F(QtWindow, AWaitShowsAfterTheStatusText) {
    s_frontEnd->setStatusText("Connecting to Velmora...");
    s_frontEnd->showWaitNote("server busy, asking again in 12 s");
    EXPECT_EQ(window().statusText()->text().toStdString(),
              "Connecting to Velmora... \u2014 server busy, asking again in 12 s");
    s_frontEnd->setStatusText("Downloading Templates");
    EXPECT_EQ(window().statusText()->text().toStdString(),
              "Downloading Templates \u2014 server busy, asking again in 12 s");
    s_frontEnd->showWaitNote("");
    EXPECT_EQ(window().statusText()->text(), "Downloading Templates");
}

TEST_F(QtWindow, TopMostOnAndOffKeepsPlaceAndSize) {
    const QRect before = window().geometry();
    for (bool on : {true, false, true}) {
        s_frontEnd->setTopMost(on);
        QCoreApplication::processEvents();
        EXPECT_EQ(s_frontEnd->window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint), on);
        EXPECT_TRUE(s_frontEnd->window()->isVisible());
        EXPECT_EQ(s_frontEnd->window()->geometry(), before);
    }
    s_frontEnd->setTopMost(false);
}

TEST_F(QtWindow, CloseBoxAndCancelRunTheWindowLogic) {
    window().close();
    EXPECT_EQ(m_events.unloadModes, std::vector<int16_t>{kUnloadUser});
    EXPECT_TRUE(s_frontEnd->windowLoaded());  // the logic cancelled it; the window stays
    EXPECT_TRUE(window().isVisible());
    child<QPushButton>("bpCancel")->click();
    EXPECT_EQ(m_events.cancels, 1);
}

TEST_F(QtWindow, AssistiveTechnologySeesNamesAndTheProgressValueAndEscapeCancels) {
    struct Named {
        QWidget* widget;
        QAccessible::Role role;
        const char* name;
    };
    // A top-level widget's role is Qt's own choice; its name is ours.
    for (const Named& n :
         {Named{&window(), QAccessible::NoRole, "Velmora Downloader"},
          Named{window().list(), QAccessible::List, "Files to download"},
          Named{child<QPushButton>("bpCancel"), QAccessible::Button, "Cancel"},
          Named{window().progressStrip(), QAccessible::ProgressBar, "Progress of the current file"}}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(n.widget);
        ASSERT_NE(a, nullptr) << n.name;
        if (n.role != QAccessible::NoRole) {
            EXPECT_EQ(a->role(), n.role) << n.name;
        }
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), n.name);
    }
    s_frontEnd->setFileProgress(40);
    QAccessibleValueInterface* value =
        QAccessible::queryAccessibleInterface(window().progressStrip())->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 40);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    s_frontEnd->setFileProgress(0);

    // Escape clicks Cancel wherever the focus is in the window.
    window().activateWindow();
    window().list()->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(window().list(), Qt::Key_Escape);
    EXPECT_EQ(m_events.cancels, 1);
}

TEST_F(QtWindow, MessageBoxesAreModalWithTheirIcon) {
    struct Case {
        int style;
        QMessageBox::Icon icon;
    };
    for (const Case& c :
         {Case{kMsgCritical, QMessageBox::Critical}, Case{kMsgInformation, QMessageBox::Information},
          Case{kMsgNoIcon, QMessageBox::NoIcon}}) {
        QString seenTitle, seenText;
        QMessageBox::Icon seenIcon = QMessageBox::Question;
        bool modal = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seenTitle = box->windowTitle();
            seenText = box->text();
            seenIcon = box->icon();
            modal = box->isModal();
            box->accept();
        });
        s_frontEnd->msgBox("Line one.\r\n\r\n<b>not markup</b>", c.style, "Download Error");
        EXPECT_EQ(seenTitle, "Download Error");
        EXPECT_EQ(seenText, "Line one.\n\n<b>not markup</b>");
        EXPECT_EQ(seenIcon, c.icon) << c.style;
        EXPECT_TRUE(modal);
    }
}

// Last: it unloads the window.
TEST_F(QtWindow, RunActivatesOnceAndEndsWhenTheWindowCloses) {
    m_events.activate = [&] {
        s_frontEnd->setTopMost(true);  // re-shows the native window: must not activate again
        s_frontEnd->yield();
        s_frontEnd->setTopMost(false);
        s_frontEnd->yield();
        s_frontEnd->closeWindow();
    };
    EXPECT_EQ(s_frontEnd->run(), 0);
    EXPECT_EQ(m_events.activations, 1);
    EXPECT_EQ(m_events.unloadModes, std::vector<int16_t>{kUnloadProgram});
    EXPECT_FALSE(s_frontEnd->windowLoaded());
    EXPECT_EQ(s_frontEnd->window(), nullptr);
}

}  // namespace
}  // namespace vutra::ui
