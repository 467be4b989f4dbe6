/*
 * Paints a small round button and runs a stored callback when it is pressed. Mouse and keyboard
 * input both end in press(), so the action has a single entry point. The colours are worked out
 * from the hover state at each paint, so no separate flag is kept.
 */
#include "ui/theme/CloseDot.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace lectaro::ui {

namespace {
const QString kFill = QStringLiteral("#4a2424");
const QString kOutline = QStringLiteral("#5a2c2c");
} // namespace

CloseDot::CloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background,
                   const QString& hoverColor)
    : HoverWidget(parent), m_action(std::move(closeAction)), m_background(qcolor(background)),
      m_hover(qcolor(hoverColor)) {
    setFixedSize(20, 20);
    setCursor(Qt::PointingHandCursor);
    updatePressFocus(this, *this);
}

QColor CloseDot::fillColor() const {
    return isHovered() ? m_hover : qcolor(kFill);
}

QColor CloseDot::outlineColor() const {
    return isHovered() ? m_hover : qcolor(kOutline);
}

void CloseDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_background);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(outlineColor(), 1));
    p.setBrush(fillColor());
    // The one-pixel outline reaches half a pixel beyond this rectangle on each side, so the circle
    // covers 4 to 16, which is 12 pixels.
    p.drawEllipse(QRectF(4.5, 4.5, 11, 11));
    paintFocusRing(this, p, QRectF(rect()), true);
}

void CloseDot::press() {
    // Calling an empty std::function would throw, so a dot without an action does nothing.
    if (m_action)
        m_action();
}

void CloseDot::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        press();
}

void CloseDot::keyPressEvent(QKeyEvent* event) {
    // Keys that do not press the dot go on to the base class, so normal key handling continues.
    if (!pressOnKey(*this, event))
        HoverWidget::keyPressEvent(event);
}

CloseDot* makeCloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background,
                       const QString& hoverColor) {
    return new CloseDot(parent, std::move(closeAction), background, hoverColor);
}

} // namespace lectaro::ui
