#include "ui/overlay/HintLabel.h"

#include <QPainter>

#include <algorithm>

namespace lectaro::ui {

QSize HintLabel::minimumSizeHint() const {
    // Room for two lines, so the split form is never cut at the bottom, and for the longest key
    // name, so no key is ever cut.
    int widest = 0;
    for (const QString& part : text().split(QLatin1Char('|')))
        widest = std::max(widest, fontMetrics().horizontalAdvance(part.trimmed().section(QStringLiteral("  "), 0, 0)));
    return {widest + contentsMargins().left() + contentsMargins().right(),
            2 * fontMetrics().lineSpacing() + contentsMargins().top() + contentsMargins().bottom()};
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
    for (const QString& part : parts) {
        const QString line = part.trimmed();
        // The key combination matters more than its caption: the caption goes first.
        const QString key = line.section(QStringLiteral("  "), 0, 0);
        if (metrics.horizontalAdvance(line) <= width)
            lines << line;
        else if (metrics.horizontalAdvance(key) <= width)
            lines << key;
        else
            lines << metrics.elidedText(key, Qt::ElideRight, width);
    }
    return lines;
}

void HintLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect area = contentsRect();
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shownLines(area.width()).join(QLatin1Char('\n')));
}

} // namespace lectaro::ui
