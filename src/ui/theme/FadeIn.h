#pragma once

#include <QWidget>

namespace lectaro::ui {

// Fades a new window in from transparent to the target opacity along an ease-out cubic (20 ms steps
// with the defaults). Windows only: elsewhere the window keeps the opacity it was built with.
void fadeInWindow(QWidget* window, double targetOpacity = 1.0, int durationMs = 160, int steps = 8);

namespace detail {
// The fade itself, on any platform (fadeInWindow calls it on Windows). Step 0 runs at once; the
// chain ends quietly when the window is gone.
void runFadeIn(QWidget* window, double targetOpacity, int durationMs, int steps);
// Opacity after step i (0-based) of n: target * (1 - (1 - (i + 1) / n)^3).
double fadeInOpacity(int step, int steps, double targetOpacity);
} // namespace detail

} // namespace lectaro::ui
