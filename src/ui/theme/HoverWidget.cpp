/*
 * Records whether the pointer is inside and schedules a repaint on each change.
 */
#include "ui/theme/HoverWidget.h"

namespace lectaro::ui {

void HoverWidget::enterEvent(QEnterEvent*) {
    m_hovered = true;
    update();
}

void HoverWidget::leaveEvent(QEvent*) {
    m_hovered = false;
    update();
}

} // namespace lectaro::ui
