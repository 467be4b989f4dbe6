/*
 * Raises a window's opacity through a chain of single-shot timers, where each step sets one value
 * and schedules the next.
 */
#include "ui/theme/FadeIn.h"

#include "core/config/Constants.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace lectaro::ui {

namespace detail {

double fadeInOpacity(int step, int steps, double targetOpacity) {
    // The remaining distance shrinks with its cube, so the fade starts fast and ends gently. Step
    // 3 of 8 gives r = 0.5 and 1 - 0.125 = 0.875 of the target.
    const double r = 1.0 - static_cast<double>(step + 1) / steps;
    return targetOpacity * (1.0 - r * r * r);
}

namespace {
void fadeStep(QPointer<QWidget> window, int step, int steps, int interval, double target) {
    if (!window)
        return;
    if (step >= steps) {
        window->setWindowOpacity(target);
        return;
    }
    window->setWindowOpacity(fadeInOpacity(step, steps, target));
    // With the window as context, Qt drops the pending call when the window is destroyed.
    QTimer::singleShot(interval, window.data(), [window, step, steps, interval, target] {
        fadeStep(window, step + 1, steps, interval, target);
    });
}
} // namespace

void runFadeIn(QWidget* window, double targetOpacity, int durationMs, int steps) {
    if (!window || steps < 1)
        return;
    window->setWindowOpacity(0.0);
    const int interval = std::max(1, durationMs / steps);
    fadeStep(QPointer<QWidget>(window), 0, steps, interval, targetOpacity);
}

} // namespace detail

void fadeInWindow(QWidget* window, double targetOpacity, int durationMs, int steps) {
    if (!config::IS_WINDOWS)
        return; // elsewhere the window keeps the opacity it was built with
    detail::runFadeIn(window, targetOpacity, durationMs, steps);
}

} // namespace lectaro::ui
