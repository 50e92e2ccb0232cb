#include "platform/ui/qt/ProgressStrip.h"

#include <QPainter>
#include <algorithm>

namespace vutra::ui {

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent) {}

void ProgressStrip::setPercent(int percent) {
    if (percent == m_percent) return;
    m_percent = percent;
    update();
}

void ProgressStrip::setBackground(const QColor& colour) {
    m_background = colour;
    update();
}

void ProgressStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), m_background);
    const int filled = width() * std::clamp(m_percent, 0, 100) / 100;
    if (filled > 0) painter.fillRect(QRect(0, 1, filled, height() - 2), m_fill);
}

}  // namespace vutra::ui
