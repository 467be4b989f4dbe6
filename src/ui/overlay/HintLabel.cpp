#include "ui/overlay/HintLabel.h"

#include <QPainter>

namespace lectaro::ui {

QSize HintLabel::minimumSizeHint() const {
    // Room for two lines, so the split form is never cut at the bottom.
    return {0, 2 * fontMetrics().lineSpacing() + contentsMargins().top() + contentsMargins().bottom()};
}

QSize HintLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + contentsMargins().left() + contentsMargins().right(),
            minimumSizeHint().height()};
}

QStringList HintLabel::shownLines(int width) const {
    if (width < 0)
        width = contentsRect().width();
    const QFontMetrics metrics = fontMetrics();
    if (metrics.horizontalAdvance(text()) <= width)
        return {text()};
    QStringList lines;
    const QStringList parts = text().split(QLatin1Char('|'));
    for (const QString& part : parts)
        lines << metrics.elidedText(part.trimmed(), Qt::ElideRight, width);
    return lines;
}

void HintLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect area = contentsRect();
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shownLines(area.width()).join(QLatin1Char('\n')));
}

} // namespace lectaro::ui
