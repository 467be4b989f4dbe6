#pragma once

#include <QFont>
#include <QString>

namespace lectaro::ui {

// The proportional family of every window ("Segoe UI" on Windows, "Helvetica Neue" on macOS,
// an installed sans family on Linux).
QString FONT();
// The monospaced family ("Consolas", "Menlo", an installed mono family on Linux).
QString MONO();

enum class Weight { Normal, Bold };

// (family, point size) or (family, point size, "bold").
QFont themeFont(const QString& family, int pointSize, Weight weight = Weight::Normal);
// The same; inside a widget's own members write ui::font (QWidget::font hides the short name).
inline QFont font(const QString& family, int pointSize, Weight weight = Weight::Normal) {
    return themeFont(family, pointSize, weight);
}

} // namespace lectaro::ui
