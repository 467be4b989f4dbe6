/*
 * Builds a label that runs a command when pressed and fades its colours under the pointer. Presses
 * arrive through PressLabel's handlers, which check pressEnabled() and then call press() here. The
 * enabled flag gates those presses and also picks the text colour, both in setState() and in each
 * look the fade shows.
 */
#include "ui/theme/LabelButton.h"

#include <QPointer>

namespace lectaro::ui {

LabelButton::LabelButton(QWidget* parent, const QString& text, std::function<void()> command, const QString& background,
                         const QString& hoverBackground, const QString& textColor, const QString& hoverTextColor,
                         const QFont& font, int padX, int padY)
    : PressLabel(text, parent, {}), m_command(std::move(command)), m_textColor(textColor) {
    setTextFormat(Qt::PlainText); // chat names and other outside text are never read as markup
    setFont(font);
    setContentsMargins(padX, padY, padX, padY);
    setAlignment(Qt::AlignCenter);
    setWidgetColors(this, background, textColor);
    m_fade = attachHoverFade(this, background, hoverBackground, textColor, hoverTextColor);
    // A disabled button keeps its dimmed text under the pointer; only the background follows the fade.
    m_fade->setApply([this](const QString& bg, const std::optional<QString>& fg) {
        setWidgetColors(this, bg, m_enabled ? fg : std::optional<QString>(QString(INK_500)));
    });
    // PressLabel's constructor made this call too, but there the virtual pressEnabled() could not
    // yet reach this class.
    updatePressFocus(this, *this);
}

void LabelButton::setState(const QString& state) {
    // The match is exact and case-sensitive, so "Normal" disables the button as well. Set before
    // updatePressFocus() below, which reads it through pressEnabled().
    m_enabled = state == QLatin1String("normal");
    if (m_enabled) {
        setCursor(Qt::PointingHandCursor);
        // The background stays at the fade's current phase, so a change of state under the pointer
        // makes no jump.
        setWidgetColors(this, m_fade->currentBackground(), m_textColor);
    } else {
        setCursor(Qt::ArrowCursor);
        setWidgetColors(this, m_fade->currentBackground(), QString(INK_500));
    }
    updatePressFocus(this, *this);
}

void LabelButton::hoverRetarget(const QString& background, const QString& hoverBackground, const QString& text,
                                const QString& hoverText) {
    m_fade->retarget(background, hoverBackground, text, hoverText);
}

void LabelButton::press() {
    QPointer<LabelButton> self(this); // the command may close the window that holds the button
    if (m_command)
        m_command();
    // The pointer is null if the command destroyed the button, and then no signal is emitted.
    if (self)
        Q_EMIT clicked();
}

LabelButton* makeLabelButton(QWidget* parent, const QString& text, std::function<void()> command,
                             const QString& background, const QString& hoverBackground, const QString& textColor,
                             const QString& hoverTextColor, const QFont& font, int padX, int padY) {
    return new LabelButton(parent, text, std::move(command), background, hoverBackground, textColor, hoverTextColor,
                           font, padX, padY);
}

} // namespace lectaro::ui
