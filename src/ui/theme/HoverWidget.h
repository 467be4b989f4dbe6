#pragma once

#include <QWidget>

namespace lectaro::ui {

// A painted widget that redraws itself when the pointer enters or leaves it; subclasses read
// isHovered() in their paintEvent.
class HoverWidget : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    bool isHovered() const { return m_hovered; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_hovered = false;
};

} // namespace lectaro::ui
