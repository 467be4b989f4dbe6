#include "ui/overlay/ResizeGrip.h"

#include "ui/theme/Palette.h"

#include <QMouseEvent>
#include <QPainter>

namespace lectaro::ui {

ResizeGrip::ResizeGrip(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    setCursor(Qt::SizeFDiagCursor);
}

void ResizeGrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(QPen(qcolor(INK_500), 1));
    for (int offset : {3, 7, 11})
        p.drawLine(QPoint(13, offset), QPoint(offset, 13));
}

void ResizeGrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        Q_EMIT pressed(event->globalPosition().toPoint());
}

void ResizeGrip::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        Q_EMIT dragged(event->globalPosition().toPoint());
}

} // namespace lectaro::ui
