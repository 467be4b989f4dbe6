// The status glow, the level meter and the typed-in transcript.
#include "ui/overlay/AssistantApp.h"

#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/StatusDot.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"

#include <QLabel>

#include <cmath>
#include <functional>
#include <numbers>

namespace lectaro::ui {

void AssistantApp::setStatusColor(const QString& color) {
    // The same colour again (every "Listening..." after a chunk) repaints nothing.
    if (color == m_currentStatusColor && m_statusLabel->palette().color(QPalette::WindowText) == qcolor(color))
        return;
    m_currentStatusColor = color;
    const QColor c = qcolor(color);
    m_statusDot->setDotColor(c);
    m_statusDot->setRingColor(c);
    setWidgetColors(m_statusLabel, HEADER_BG, color);
    keepGlowing(); // paused, the glow rests; resumed (a new colour), it runs again
}

namespace {
// Starts the glow again when the overlay is shown or restored after it rested.
class GlowWake : public QObject {
public:
    GlowWake(AssistantApp* app, std::function<void()> wake) : QObject(app), m_app(app), m_wake(std::move(wake)) {
        app->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_app && (event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange))
            m_wake();
        return false;
    }

private:
    AssistantApp* m_app;
    std::function<void()> m_wake;
};
} // namespace

bool AssistantApp::glowRuns() const {
    return !m_closing && isVisible() && !isMinimized() && !pipeline().isPaused();
}

void AssistantApp::keepGlowing() {
    m_glowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGlowPhases * kGlowStepMs);
    if (m_glowWake && !m_glowTimer.isActive() && glowRuns())
        pulseStatusDot();
}

void AssistantApp::pulseStatusDot() {
    if (m_closing)
        return; // the chain ends here
    if (!m_glowWake)
        m_glowWake = new GlowWake(this, [this] { keepGlowing(); });
    // Nothing changed for a breath: the glow ends where the ring is at the status colour.
    const bool settled = std::chrono::steady_clock::now() >= m_glowUntil && m_pulsePhase == kGlowPhases / 4;
    if (!glowRuns() || settled) {
        // Nothing to see, or nothing going on: the ring rests at the status colour, no step is
        // scheduled and nothing is drawn until the glow runs again.
        m_statusDot->setRingColor(qcolor(m_currentStatusColor));
        return;
    }
    m_pulsePhase = (m_pulsePhase + 1) % kGlowPhases;
    const double t = (std::sin(m_pulsePhase * 2.0 * std::numbers::pi / kGlowPhases) + 1.0) / 2.0;
    // The colour current at this step: a status change shows on the ring from the next step.
    const QString dim = lerpColor(m_currentStatusColor, BG, 0.7);
    m_statusDot->setRingColor(qcolor(lerpColor(dim, m_currentStatusColor, t)));
    m_glowTimer.start(); // one pending step, however often this is called
}

void AssistantApp::updateMeter(double level, bool loud) {
    m_meter->updateMeter(level, loud);
    if (loud)
        keepGlowing(); // sound is heard: the glow breathes
}

void AssistantApp::appendTranscript(const QString& text) {
    m_reveal->append(text);
}

} // namespace lectaro::ui
