#pragma once
// The downloader window as widgets: the list of files, the two labels, Cancel, and the status strip
// with the progress strip inside it. It holds no logic; the front end wires its two user actions.

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "platform/ui/qt/ProgressStrip.h"

namespace vutra::ui {

class DownloaderWidget : public QWidget {
  public:
    DownloaderWidget();

    // The user's two ways out; both run the window's logic, which ends the program.
    std::function<void()> onCancelClicked;
    std::function<void()> onCloseBox;

    // Set before the program itself closes the window, so the close is not taken for the user's.
    void setUnloading() { m_unloading = true; }

    QListWidget* list() const { return m_list; }
    QLabel* statusText() const { return m_statusText; }
    QFrame* statusStrip() const { return m_progAll; }
    ProgressStrip* progressStrip() const { return m_progFile; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QListWidget* m_list;
    QLabel* m_lbl;
    QLabel* m_lbl2;
    QPushButton* m_cancel;
    QFrame* m_progAll;
    ProgressStrip* m_progFile;
    QLabel* m_statusText;
    bool m_unloading = false;
};

// The window's own icon, drawn rather than shipped.
QIcon downloaderIcon();

}  // namespace vutra::ui
