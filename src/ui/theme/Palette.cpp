#include "ui/theme/Palette.h"

namespace lectaro::ui {

Rgb hexToRgb(const QString& text) {
    QStringView hex(text);
    while (hex.startsWith(QLatin1Char('#')))
        hex = hex.mid(1);
    Rgb rgb{0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const int value = hex.mid(i * 2, 2).toInt(&ok, 16);
        rgb[i] = ok ? value : 0;
    }
    return rgb;
}

QString rgbToHex(double r, double g, double b) {
    auto channel = [](double v) {
        const int i = static_cast<int>(v); // toward zero, as the colour arithmetic expects
        return QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'));
    };
    return QLatin1Char('#') + channel(r) + channel(g) + channel(b);
}

QString lerpColor(const Rgb& c1, const Rgb& c2, double t) {
    return rgbToHex(c1[0] + (c2[0] - c1[0]) * t, c1[1] + (c2[1] - c1[1]) * t, c1[2] + (c2[2] - c1[2]) * t);
}

QString lerpColor(const QString& c1, const QString& c2, double t) {
    return lerpColor(hexToRgb(c1), hexToRgb(c2), t);
}

} // namespace lectaro::ui
