/*
 * Converts colours between hex texts and integer channels, blends them, measures their contrast
 * and builds the Qt palette. Blending parses both ends, interpolates in doubles and drops
 * fractions only when the result is written as text. Luminance uses the same parser, so an
 * unreadable channel counts as 0 there too.
 */
#include "ui/theme/Palette.h"

#include <algorithm>
#include <cmath>

namespace lectaro::ui {

Rgb hexToRgb(const QString& text) {
    QStringView hex(text);
    while (hex.startsWith(QLatin1Char('#')))
        hex = hex.mid(1);
    Rgb rgb{0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        // A short text leaves the later channels short or empty: "#fff" gives 255, 15, 0 and is
        // not expanded to white.
        const int value = hex.mid(i * 2, 2).toInt(&ok, 16);
        rgb[i] = ok ? value : 0;
    }
    return rgb;
}

QString rgbToHex(double r, double g, double b) {
    auto channel = [](double v) {
        const int i = static_cast<int>(v); // toward zero, as the colour arithmetic expects
        // Two is a minimum width: 12 becomes "0c", but 256 would become "100" and lengthen the
        // text, so channels must stay within 0 to 255.
        return QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
    };
    return QLatin1Char('#') + channel(r) + channel(g) + channel(b);
}

QString lerpColor(const Rgb& c1, const Rgb& c2, double t) {
    // From 12 to 35 at t = 0.5 a channel is 23.5, written as hex 17. A t outside 0 to 1 can push
    // it out of the channel range.
    return rgbToHex(c1[0] + (c2[0] - c1[0]) * t, c1[1] + (c2[1] - c1[1]) * t, c1[2] + (c2[2] - c1[2]) * t);
}

QString lerpColor(const QString& c1, const QString& c2, double t) {
    return lerpColor(hexToRgb(c1), hexToRgb(c2), t);
}

double relativeLuminance(const QString& hex) {
    const Rgb rgb = hexToRgb(hex);
    auto linear = [](int channel) {
        const double c = channel / 255.0;
        // Near black the curve is a straight line: 10 / 255 = 0.039 takes the division, 11 / 255 =
        // 0.043 the power.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

double contrastRatio(const QString& a, const QString& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The added 0.05 keeps the divisor above zero when the darker colour is black.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette themePalette() {
    QPalette palette;
    // Both groups get the same colours, so a dialog does not change when its window loses the
    // focus.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, qcolor(BG));
        palette.setColor(group, QPalette::WindowText, qcolor(FG));
        palette.setColor(group, QPalette::Base, qcolor(BG2));
        palette.setColor(group, QPalette::AlternateBase, qcolor(BG3));
        palette.setColor(group, QPalette::Text, qcolor(FG));
        palette.setColor(group, QPalette::PlaceholderText, qcolor(FG_DIM));
        palette.setColor(group, QPalette::Button, qcolor(INK_700));
        palette.setColor(group, QPalette::ButtonText, qcolor(INK_100));
        palette.setColor(group, QPalette::BrightText, qcolor(WHITE));
        palette.setColor(group, QPalette::Highlight, qcolor(ACCENT_DEEP));
        palette.setColor(group, QPalette::HighlightedText, qcolor(WHITE));
        palette.setColor(group, QPalette::Link, qcolor(ACCENT));
        palette.setColor(group, QPalette::ToolTipBase, qcolor(INK_800));
        palette.setColor(group, QPalette::ToolTipText, qcolor(INK_200));
        palette.setColor(group, QPalette::Light, qcolor(INK_500));
        palette.setColor(group, QPalette::Midlight, qcolor(INK_600));
        palette.setColor(group, QPalette::Mid, qcolor(INK_700));
        palette.setColor(group, QPalette::Dark, qcolor(INK_850));
        palette.setColor(group, QPalette::Shadow, qcolor(INK_900));
    }
    // Roles not set here for the disabled group keep what the default-constructed palette holds.
    palette.setColor(QPalette::Disabled, QPalette::Window, qcolor(BG));
    palette.setColor(QPalette::Disabled, QPalette::Base, qcolor(BG2));
    palette.setColor(QPalette::Disabled, QPalette::Button, qcolor(INK_750));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, qcolor(INK_400));
    return palette;
}

} // namespace lectaro::ui
