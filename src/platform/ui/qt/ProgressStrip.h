#pragma once
// The progress strip: a thin bar that fills from the left with the percentage of the current file.
// Assistive technology sees it as a progress bar from 0 to 100 with that percentage as its value.

#include <QColor>
#include <QWidget>

namespace vutra::ui {

class ProgressStrip : public QWidget {
  public:
    explicit ProgressStrip(QWidget* parent);

    void setPercent(int percent);  // drawn and reported clamped to 0..100
    int percent() const { return m_percent; }
    void setBackground(const QColor& colour);
    QColor background() const { return m_background; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_percent = 0;
    QColor m_background{Qt::white};
    QColor m_fill{0, 0, 192};
};

}  // namespace vutra::ui
