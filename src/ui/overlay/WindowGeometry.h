#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace lectaro::ui {

// "680x620+50+50" (width x height + left + top, the position may be negative) -> the rectangle;
// absent when the text is not of that form or a number is beyond any screen.
std::optional<QRect> parseGeometry(const QString& text);
QString formatGeometry(const QRect& rect);

// Puts a stored window rectangle where the user can reach it on the screens there are now
// (`screens`: their available areas, the primary first). The size is cut to the screen the window
// overlaps most (the primary when none), though never below `defaultSize`, the size the program
// opens with anyway. The position stays while the window's top strip (its header) can be grabbed
// on some screen; otherwise the window is moved inside that screen.
QRect clampToScreens(const QRect& stored, const QList<QRect>& screens, const QSize& defaultSize);

// Where the overlay opens: the stored geometry ("" when none) brought onto today's screens, else
// `defaultGeometry`.
QRect openingGeometry(const QString& stored, const QString& defaultGeometry);

} // namespace lectaro::ui
