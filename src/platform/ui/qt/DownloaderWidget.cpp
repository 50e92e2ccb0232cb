#include "platform/ui/qt/DownloaderWidget.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QShortcut>

namespace vutra::ui {
namespace {

// Sizes are laid out for 96 dots per inch; fonts are given in pixels so that text and
// geometry keep their proportions whatever the screen reports.
constexpr int kClientWidth = 436;
constexpr int kClientHeight = 183;

QFont pixelFont(const QString& family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

}  // namespace

QIcon downloaderIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal s = size;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 192));
        p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 6, s / 6);
        // A white arrow pointing down onto a tray: something arriving.
        QPainterPath arrow;
        arrow.moveTo(s * 0.40, s * 0.14);
        arrow.lineTo(s * 0.60, s * 0.14);
        arrow.lineTo(s * 0.60, s * 0.44);
        arrow.lineTo(s * 0.78, s * 0.44);
        arrow.lineTo(s * 0.50, s * 0.72);
        arrow.lineTo(s * 0.22, s * 0.44);
        arrow.lineTo(s * 0.40, s * 0.44);
        arrow.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(arrow);
        p.drawRect(QRectF(s * 0.18, s * 0.78, s * 0.64, s * 0.08));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

DownloaderWidget::DownloaderWidget()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName("frmDownloader");
    setWindowTitle("Downloading");
    // The title shows the percentage; assistive technology gets a name that stays.
    setAccessibleName("Velmora Downloader");
    setWindowIcon(downloaderIcon());
    setFont(pixelFont("Tahoma", 11));
    setFixedSize(kClientWidth, kClientHeight);  // a fixed border: the window manager may not resize it

    m_list = new QListWidget(this);
    m_list->setObjectName("lstCompleted");
    m_list->setGeometry(0, 0, 257, 154);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setAccessibleName("Files to download");

    m_lbl = new QLabel("Velmora", this);
    m_lbl->setObjectName("lbl");
    m_lbl->setGeometry(264, 8, 169, 55);
    m_lbl->setFont(pixelFont("Times New Roman", 48));
    m_lbl->setAlignment(Qt::AlignCenter);
    QPalette blue = m_lbl->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 192));
    m_lbl->setPalette(blue);

    m_lbl2 = new QLabel("Downloader", this);
    m_lbl2->setObjectName("lbl2");
    m_lbl2->setGeometry(296, 64, 105, 21);
    m_lbl2->setFont(pixelFont("Tahoma", 16, true));
    m_lbl2->setAlignment(Qt::AlignCenter);

    // The two labels are sized to their text; where the fonts found here run wider than the
    // laid-out box, grow it about its centre rather than clip the word.
    for (QLabel* label : {m_lbl, m_lbl2}) {
        const QSize hint = label->sizeHint();
        QRect box = label->geometry();
        if (hint.width() > box.width()) {
            box.adjust(-(hint.width() - box.width() + 1) / 2, 0, (hint.width() - box.width() + 1) / 2, 0);
            label->setGeometry(box);
        }
    }

    m_cancel = new QPushButton("Cancel", this);
    m_cancel->setObjectName("bpCancel");
    m_cancel->setGeometry(312, 112, 73, 33);
    m_cancel->setAccessibleName("Cancel");
    m_cancel->setAccessibleDescription("Stops the download and closes the downloader");
    QObject::connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (onCancelClicked) onCancelClicked();
    });
    // Escape clicks Cancel, as it does the cancel button of a dialog.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    QObject::connect(escape, &QShortcut::activated, m_cancel, &QPushButton::click);

    m_progAll = new QFrame(this);
    m_progAll->setObjectName("elsProgAll");
    m_progAll->setGeometry(0, 155, kClientWidth, 28);
    m_progAll->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_progAll->setAutoFillBackground(true);

    m_progFile = new ProgressStrip(m_progAll);
    m_progFile->setObjectName("elsProgFile");
    m_progFile->setGeometry(0, 0, kClientWidth, 9);
    m_progFile->setAccessibleName("Progress of the current file");

    m_statusText = new QLabel(m_progAll);
    m_statusText->setObjectName("elsProgAllText");
    m_statusText->setGeometry(4, 9, kClientWidth - 8, 28 - 9);
    m_statusText->setTextFormat(Qt::PlainText);
    m_statusText->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_statusText->setAccessibleName("Status");
}

void DownloaderWidget::closeEvent(QCloseEvent* event) {
    if (m_unloading) {
        event->accept();
        return;
    }
    // The user's close runs the window's logic; the window itself stays until that logic says.
    event->ignore();
    if (onCloseBox) onCloseBox();
}

}  // namespace vutra::ui
