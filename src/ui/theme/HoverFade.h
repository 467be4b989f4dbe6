#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/theme/Palette.h"

namespace lectaro::ui {

// An eased fade between a base look and a hover look, driven by the pointer entering and leaving
// the widget. It lives as a child of the widget and ends with it. One step function serves both
// directions, so a quick in-and-out reverses the fade from wherever it is, and at most one tick is
// ever pending.
class HoverFade : public QObject {
    Q_OBJECT
public:
    // How a look is shown: background, and text colour when the fade has a text pair.
    using Apply = std::function<void(const QString& background, const std::optional<QString>& text)>;

    // Text colours are used only when both are given (non-empty).
    HoverFade(QWidget* widget, const QString& background, const QString& hoverBackground, const QString& text = {},
              const QString& hoverText = {}, int durationMs = 130, int steps = 7);

    // New base and hover backgrounds (and text pair when both are given); shows the new base look at
    // once. A pending tick then finds phase equal to target, applies the base look and stops.
    void retarget(const QString& background, const QString& hoverBackground, const QString& text = {},
                  const QString& hoverText = {});

    // Replaces the default way of showing a look (palette Window and WindowText).
    void setApply(Apply apply) { m_apply = std::move(apply); }

    double phase() const { return m_phase; }
    double target() const { return m_target; }
    bool tickPending() const { return m_tick.isActive(); }
    int interval() const { return m_interval; }
    // The colours the fade shows at its current phase.
    QString currentBackground() const;
    std::optional<QString> currentText() const;

    // Pointer entered (true) or left (false); the event filter calls this.
    void setHovered(bool hovered);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void tick();
    void applyPhase();

    QPointer<QWidget> m_widget;
    Rgb m_base{};
    Rgb m_hover{};
    std::optional<std::pair<Rgb, Rgb>> m_text;
    int m_steps;
    int m_interval;
    double m_phase = 0.0;
    double m_target = 0.0;
    QTimer m_tick;
    Apply m_apply;
};

// Sets a widget's background (palette Window, filled) and, when given, its text colour (WindowText, Text).
void setWidgetColors(QWidget* widget, const QString& background, const std::optional<QString>& text = std::nullopt);

// Attaches a hover fade to the widget and returns it (its retarget is the fade's own).
HoverFade* attachHoverFade(QWidget* widget, const QString& background, const QString& hoverBackground,
                           const QString& text = {}, const QString& hoverText = {}, int durationMs = 130,
                           int steps = 7);

} // namespace lectaro::ui
