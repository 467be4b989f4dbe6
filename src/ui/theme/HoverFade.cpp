/*
 * Fades a widget's colours between a resting and a hover pair. Enter and leave events set a target
 * of 1 or 0, a single-shot timer moves the phase towards it, and each tick writes the blended
 * colours into the widget's palette. retarget swaps the colours and returns to the resting state.
 */
#include "ui/theme/HoverFade.h"

#include <QEvent>

#include <algorithm>

namespace lectaro::ui {

void setWidgetColors(QWidget* widget, const QString& background, const std::optional<QString>& text) {
    if (!widget)
        return;
    QPalette palette = widget->palette();
    const QColor bg = qcolor(background);
    palette.setColor(QPalette::Window, bg);
    if (text) {
        const QColor fg = qcolor(*text);
        palette.setColor(QPalette::WindowText, fg);
        palette.setColor(QPalette::Text, fg);
    }
    widget->setAutoFillBackground(true);
    widget->setPalette(palette);
}

// Steps and interval are held at 1 or more, which keeps the divisions here and in tick from
// dividing by zero. Text fades only when both text colours are given.
HoverFade::HoverFade(QWidget* widget, const QString& background, const QString& hoverBackground, const QString& text,
                     const QString& hoverText, int durationMs, int steps)
    : QObject(widget), m_widget(widget), m_base(hexToRgb(background)), m_hover(hexToRgb(hoverBackground)),
      m_steps(std::max(1, steps)), m_interval(std::max(1, durationMs / std::max(1, steps))) {
    if (!text.isEmpty() && !hoverText.isEmpty())
        m_text = std::make_pair(hexToRgb(text), hexToRgb(hoverText));
    m_tick.setSingleShot(true);
    m_tick.setInterval(m_interval);
    connect(&m_tick, &QTimer::timeout, this, &HoverFade::tick);
    m_apply = [this](const QString& bg, const std::optional<QString>& fg) { setWidgetColors(m_widget, bg, fg); };
    if (widget)
        widget->installEventFilter(this);
}

void HoverFade::retarget(const QString& background, const QString& hoverBackground, const QString& text,
                         const QString& hoverText) {
    m_base = hexToRgb(background);
    m_hover = hexToRgb(hoverBackground);
    if (!text.isEmpty() && !hoverText.isEmpty())
        m_text = std::make_pair(hexToRgb(text), hexToRgb(hoverText));
    // The fade restarts from rest, so the new resting colour shows at once, even under the
    // pointer.
    m_phase = 0.0;
    m_target = 0.0;
    std::optional<QString> fg;
    if (!text.isEmpty())
        fg = rgbToHex(hexToRgb(text));
    if (m_apply && m_widget)
        m_apply(rgbToHex(m_base), fg);
}

void HoverFade::setHovered(bool hovered) {
    m_target = hovered ? 1.0 : 0.0;
    // A running timer is left alone: when the pointer leaves halfway, the next tick simply turns
    // back from the current phase, without a jump.
    if (!m_tick.isActive())
        m_tick.start();
}

bool HoverFade::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_widget) {
        if (event->type() == QEvent::Enter)
            setHovered(true);
        else if (event->type() == QEvent::Leave)
            setHovered(false);
    }
    return false; // other enter and leave handlers still run
}

void HoverFade::tick() {
    const double step = 1.0 / m_steps;
    // Clamping lands the phase exactly on the target, so the comparison below can end the chain
    // despite rounding in the steps.
    if (m_phase < m_target)
        m_phase = std::min(m_target, m_phase + step);
    else if (m_phase > m_target)
        m_phase = std::max(m_target, m_phase - step);
    applyPhase();
    if (m_phase != m_target)
        m_tick.start();
}

QString HoverFade::currentBackground() const {
    // Eases out: halfway through, at phase 0.5, the colour is already 1 - 0.25 = 0.75 of the way
    // to the hover colour.
    const double e = 1.0 - (1.0 - m_phase) * (1.0 - m_phase);
    return lerpColor(m_base, m_hover, e);
}

std::optional<QString> HoverFade::currentText() const {
    if (!m_text)
        return std::nullopt;
    const double e = 1.0 - (1.0 - m_phase) * (1.0 - m_phase);
    return lerpColor(m_text->first, m_text->second, e);
}

void HoverFade::applyPhase() {
    if (!m_widget || !m_apply)
        return; // the widget is gone: the fade ends quietly
    m_apply(currentBackground(), currentText());
}

HoverFade* attachHoverFade(QWidget* widget, const QString& background, const QString& hoverBackground,
                           const QString& text, const QString& hoverText, int durationMs, int steps) {
    return new HoverFade(widget, background, hoverBackground, text, hoverText, durationMs, steps);
}

} // namespace lectaro::ui
