#include "ui/overlay/WindowGeometry.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace lectaro::ui {

std::optional<QRect> parseGeometry(const QString& text) {
    // At most six digits: anything larger is no screen position, and toInt must not overflow.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,6})x(\\d{1,6})\\+(-?\\d{1,6})\\+(-?\\d{1,6})$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
}

QString formatGeometry(const QRect& rect) {
    return QStringLiteral("%1x%2+%3+%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
}

QRect clampToScreens(const QRect& stored, const QList<QRect>& screens, const QSize& defaultSize) {
    if (screens.isEmpty())
        return stored;
    // The screen that shows the largest part of the window, else the primary.
    QRect target = screens.first();
    qint64 best = 0;
    for (const QRect& screen : screens) {
        const QRect common = screen.intersected(stored);
        const qint64 area = common.isEmpty() ? 0 : qint64(common.width()) * common.height();
        if (area > best) {
            best = area;
            target = screen;
        }
    }
    const int width = std::min(stored.width(), std::max(target.width(), defaultSize.width()));
    const int height = std::min(stored.height(), std::max(target.height(), defaultSize.height()));

    // Reachable: the top strip lies on a screen, with enough of its width to take hold of.
    constexpr int kStrip = 30;
    constexpr int kGrip = 100;
    for (const QRect& screen : screens) {
        const int visible =
            std::min(stored.x() + width, screen.x() + screen.width()) - std::max(stored.x(), screen.x());
        if (stored.y() >= screen.top() && stored.y() + kStrip <= screen.y() + screen.height() &&
            visible >= std::min(kGrip, width))
            return QRect(stored.x(), stored.y(), width, height);
    }
    const int left = std::max(target.left(), std::min(stored.x(), target.x() + target.width() - width));
    const int top = std::max(target.top(), std::min(stored.y(), target.y() + target.height() - height));
    return QRect(left, top, width, height);
}

QRect openingGeometry(const QString& stored, const QString& defaultGeometry) {
    std::optional<QRect> geometry = stored.isEmpty() ? std::nullopt : parseGeometry(stored);
    if (!geometry)
        geometry = parseGeometry(defaultGeometry);
    // A stored place on a monitor that is gone, or a size no screen holds, is brought back.
    QList<QRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        screens << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen())
            screens << screen->availableGeometry();
    return clampToScreens(*geometry, screens, parseGeometry(defaultGeometry)->size());
}

} // namespace lectaro::ui
