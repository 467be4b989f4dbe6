#include "ui/overlay/PinButton.h"

#include "ui/theme/Palette.h"

#include <QMouseEvent>
#include <QPainter>

namespace lectaro::ui {

PinButton::PinButton(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setCursor(Qt::PointingHandCursor);
}

QColor PinButton::iconColor() const {
    return qcolor(m_pinned ? QString(GOLD) : QString(FG_DIM));
}

void PinButton::setPinned(bool pinned) {
    m_pinned = pinned;
    update();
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
}

void PinButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        Q_EMIT pressed();
}

} // namespace lectaro::ui
