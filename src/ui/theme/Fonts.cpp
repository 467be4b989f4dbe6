/*
 * Reads the family names from the configuration at each call; the monospace hint guides Qt's
 * substitute when that family is not installed.
 */
#include "ui/theme/Fonts.h"

#include "core/config/Constants.h"

namespace lectaro::ui {

QString FONT() {
    return config::fontFamily();
}

QString MONO() {
    return config::monoFamily();
}

QFont themeFont(const QString& family, int pointSize, Weight weight) {
    QFont f(family, pointSize, weight == Weight::Bold ? QFont::Bold : QFont::Normal);
    if (family == MONO())
        f.setStyleHint(QFont::Monospace);
    return f;
}

} // namespace lectaro::ui
