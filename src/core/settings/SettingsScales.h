#pragma once

#include <QString>

#include <array>

// The arithmetic behind the settings window's two sliders and its colour palette: pointer
// positions to values, values to knob positions, and the palette's colour at any pixel.
namespace lectaro::settings {

inline constexpr int SLIDER_W = 220; // slider canvas width
inline constexpr int SLIDER_H = 20;  // slider canvas height
inline constexpr int KNOB_R = 7;     // knob radius
inline constexpr int PALETTE_W = 220;
inline constexpr int PALETTE_H = 50;
inline constexpr int GRAY_W = 30; // the grey strip at the palette's left

inline constexpr double OPACITY_MIN = 0.30;
inline constexpr double OPACITY_MAX = 1.00;
inline constexpr int FONT_SIZE_MIN = 7;
inline constexpr int FONT_SIZE_MAX = 20;

// The knob's centre x for a fraction of the track: integer part of fraction * 206, plus 7.
int knobX(double fraction);
// The fraction of the track a pointer x stands for (x clamped to the knob's travel, 7 ... 213).
double fractionAtX(int x);

double opacityFraction(double opacity); // (opacity - 0.3) / 0.7, not clamped
double fontSizeFraction(int size);      // (size - 7) / 13, not clamped
// 0.30 ... 1.00 in steps of 0.01.
double opacityAtX(int x);
// 7 ... 20; 20 only at the far right end.
int fontSizeAtX(int x);

// Stored values brought into the sliders' ranges (a hand-edited file may hold anything).
double clampOpacity(double opacity);
int clampFontSize(int size);
// "#rrggbb" in lower case when the text is a six-digit hex colour (either case), else empty.
QString normalizedColor(const QString& text);

// The palette's colour at a pixel (x 0 ... 219, y 0 ... 49; clamped): a grey strip on the left,
// then the hue from left to right, lightness from top (light) to bottom (dark).
std::array<int, 3> paletteRgbAt(int x, int y);
// The same as "#rrggbb".
QString paletteColorAt(int x, int y);

} // namespace lectaro::settings
