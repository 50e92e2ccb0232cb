#include "platform/ui/qt/ProgressStrip.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>
#include <algorithm>

namespace vutra::ui {
namespace {

// What a screen reader is told of the strip: a read-only progress bar and its percentage.
class AccessibleProgressStrip : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit AccessibleProgressStrip(ProgressStrip* strip)
        : QAccessibleWidget(strip, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::number(value()) + "%";
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return value(); }
    void setCurrentValue(const QVariant&) override {}  // only the download moves it
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

  private:
    int value() const { return std::clamp(static_cast<ProgressStrip*>(widget())->percent(), 0, 100); }
};

// The strip has no meta-object of its own, so the factory is asked with its base class's name.
QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
    if (auto* strip = dynamic_cast<ProgressStrip*>(object)) return new AccessibleProgressStrip(strip);
    return nullptr;
}

}  // namespace

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
}

void ProgressStrip::setPercent(int percent) {
    if (percent == m_percent) return;
    m_percent = percent;
    update();
    QAccessibleValueChangeEvent event(this, std::clamp(percent, 0, 100));
    QAccessible::updateAccessibility(&event);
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
