#include "core/settings/SettingsScales.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace lectaro::settings {

namespace {

constexpr int kTravel = SLIDER_W - 2 * KNOB_R; // 206

// One channel of the standard HLS-to-RGB conversion; the hue wraps around 1.
double hlsChannel(double m1, double m2, double hue) {
    hue -= std::floor(hue);
    if (hue < 1.0 / 6.0)
        return m1 + (m2 - m1) * hue * 6.0;
    if (hue < 0.5)
        return m2;
    if (hue < 2.0 / 3.0)
        return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
    return m1;
}

} // namespace

int knobX(double fraction) {
    return static_cast<int>(std::trunc(fraction * kTravel)) + KNOB_R;
}

double fractionAtX(int x) {
    const int clamped = std::clamp(x, KNOB_R, SLIDER_W - KNOB_R);
    return static_cast<double>(clamped - KNOB_R) / kTravel;
}

double opacityFraction(double opacity) {
    return (opacity - 0.3) / 0.7;
}

double fontSizeFraction(int size) {
    return (size - FONT_SIZE_MIN) / 13.0;
}

double opacityAtX(int x) {
    return std::round((0.3 + fractionAtX(x) * 0.7) * 100.0) / 100.0;
}

int fontSizeAtX(int x) {
    return FONT_SIZE_MIN + static_cast<int>(fractionAtX(x) * 13.0);
}

double clampOpacity(double opacity) {
    if (!std::isfinite(opacity))
        return OPACITY_MAX;
    return std::clamp(opacity, OPACITY_MIN, OPACITY_MAX);
}

int clampFontSize(int size) {
    return std::clamp(size, FONT_SIZE_MIN, FONT_SIZE_MAX);
}

QString normalizedColor(const QString& text) {
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("#[0-9a-fA-F]{6}")));
    return hex.match(text).hasMatch() ? text.toLower() : QString();
}

std::array<int, 3> paletteRgbAt(int x, int y) {
    x = std::clamp(x, 0, PALETTE_W - 1);
    y = std::clamp(y, 0, PALETTE_H - 1);
    const double lightness = 0.35 + (1.0 - static_cast<double>(y) / PALETTE_H) * 0.55;
    if (x < GRAY_W) {
        const int v = static_cast<int>(lightness * 255.0);
        return {v, v, v};
    }
    const double hue = static_cast<double>(x - GRAY_W) / (PALETTE_W - GRAY_W);
    constexpr double saturation = 0.7;
    const double m2 =
        lightness <= 0.5 ? lightness * (1.0 + saturation) : lightness + saturation - lightness * saturation;
    const double m1 = 2.0 * lightness - m2;
    return {static_cast<int>(hlsChannel(m1, m2, hue + 1.0 / 3.0) * 255.0),
            static_cast<int>(hlsChannel(m1, m2, hue) * 255.0),
            static_cast<int>(hlsChannel(m1, m2, hue - 1.0 / 3.0) * 255.0)};
}

QString paletteColorAt(int x, int y) {
    const std::array<int, 3> rgb = paletteRgbAt(x, y);
    return QStringLiteral("#%1%2%3")
        .arg(rgb[0], 2, 16, QLatin1Char('0'))
        .arg(rgb[1], 2, 16, QLatin1Char('0'))
        .arg(rgb[2], 2, 16, QLatin1Char('0'));
}

} // namespace lectaro::settings
