#include "ui/overlay/PinButton.h"

#include "ui/theme/Palette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace lectaro::ui {

PinButton::PinButton(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setCursor(Qt::PointingHandCursor);
    updatePressFocus(this, *this);
}

QColor PinButton::iconColor() const {
    return qcolor(m_pinned ? QString(GOLD) : QString(FG_DIM));
}

void PinButton::setPinned(bool pinned) {
    if (pinned == m_pinned)
        return;
    m_pinned = pinned;
    update();
    announceStateChange(this);
}

void PinButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qcolor(BG));
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = iconColor();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(4, 1, 8, 6)); // head
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color, 2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(8, 7), QPointF(8, 14)); // needle
    p.setPen(QPen(color, 1));
    p.drawLine(QPointF(5, 7.5), QPointF(11, 7.5)); // collar
    paintFocusRing(this, p, QRectF(rect()));
}

void PinButton::press() {
    Q_EMIT pressed();
}

void PinButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        press();
}

void PinButton::keyPressEvent(QKeyEvent* event) {
    if (!pressOnKey(*this, event))
        QWidget::keyPressEvent(event);
}

} // namespace lectaro::ui
