#pragma once

#include "core/answering/Pipeline.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;

namespace lectaro::ui {

class HeaderDot;
class StatusDot;
class ToolTip;

// The overlay's header: the close, minimise and settings dots (no close or minimise on macOS, whose
// frame has its own), the logo and title, the "Support" link, and the status line with its dot. The
// status text is outside text: one line, cut at the window's edge, whole in its tooltip. The dot's
// glow ring breathes (one breath in kGlowPhases steps of kGlowStepMs) while the glow may run and
// something changed within the last breath; otherwise it rests at the status colour and nothing is
// drawn for it.
class StatusHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGlowStepMs = 125;
    static constexpr int kGlowPhases = 24;
    // Pixels always kept between "Support" and the status text.
    static constexpr int kStatusGap = 12;

    struct Actions {
        std::function<void()> close, minimize, settings, support;
    };
    // `title`: the window's title; `glowMayRun`: the window is shown, not minimised, not paused.
    StatusHeader(QWidget* window, const QString& title, Actions actions, std::function<bool()> glowMayRun);

    static constexpr int kTransientStatusMs = 1500;

    const QString& statusText() const { return m_text; }
    void setStatusText(const QString& text);
    // A status in the colour asked for, which the window stays in (listening, thinking, paused);
    // none asked: the colour of the state it is in, which also ends an error's red.
    void showStatus(const QString& text, std::optional<answering::StatusColour> colour);
    // An error, in red until the next status.
    void showError(const QString& text);
    // A short message ("Copied!") in the state's colour, then "Listening..." 1500 ms later.
    void showTransient(const QString& text);
    // The status line's tooltip: the whole current message, then what the line is for.
    QString statusToolTip() const;
    // The dot, the glow ring and the status text take the colour at once.
    void setStatusColor(const QString& color);
    const QString& statusColor() const { return m_color; }

    // One step of the glow; schedules the next while the glow runs. Otherwise the ring rests in the
    // status colour (a breath under way ends first) until the glow can run again.
    void pulse();
    // Something changed: the glow breathes (again) for at least one more breath.
    void keepGlowing();
    void stopGlowing() { m_glowTimer.stop(); }
    bool glowPending() const { return m_glowTimer.isActive(); }
    int pulsePhase() const { return m_pulsePhase; }

    QLabel* statusLabel() const { return m_label; }
    StatusDot* statusDot() const { return m_dot; }
    HeaderDot* closeDot() const { return m_close; } // null on macOS

Q_SIGNALS:
    void statusChanged(const QString& text);

private:
    QWidget* m_window;
    std::function<bool()> m_glowMayRun;
    QString m_text;
    QString m_color;
    QString m_restingColor; // the state's colour: an error's red lasts until the next status
    QLabel* m_label = nullptr;
    ToolTip* m_tip = nullptr;
    StatusDot* m_dot = nullptr;
    HeaderDot* m_close = nullptr;
    QTimer m_glowTimer;
    int m_pulsePhase = 0;
    std::chrono::steady_clock::time_point m_glowUntil{}; // one breath after the last change
    QObject* m_glowWake = nullptr;                       // starts the glow again when the window comes back
};

} // namespace lectaro::ui
