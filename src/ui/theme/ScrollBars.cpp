/*
 * Gives each scroll bar of a scrolling widget its own style sheet, filled in from the palette's BG
 * and INK_600; nothing is stored, so a bar keeps the colours it got at the time of the call.
 */
#include "ui/theme/ScrollBars.h"

#include "ui/theme/Palette.h"

#include <QAbstractScrollArea>
#include <QScrollBar>

namespace lectaro::ui {

void applyThemedScrollBars(QAbstractScrollArea* area) {
    if (!area)
        return;
    // Zero height for add-line and sub-line takes the arrow buttons away, and the page areas stay
    // unpainted, so the track's background shows through.
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: %1; width: 8px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(QString(BG), QString(INK_600)));
    area->horizontalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:horizontal { background: %1; height: 8px; margin: 0; }"
                       "QScrollBar::handle:horizontal { background: %2; border-radius: 4px; min-width: 24px; }"
                       "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
                       "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
            .arg(QString(BG), QString(INK_600)));
}

} // namespace lectaro::ui
