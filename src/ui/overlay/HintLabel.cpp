#include "ui/overlay/HintLabel.h"

#include <QPainter>

namespace lectaro::ui {

QSize HintLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void HintLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect area = contentsRect();
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

} // namespace lectaro::ui
