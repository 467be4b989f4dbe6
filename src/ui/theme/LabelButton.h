#pragma once

#include <QFont>
#include <QString>

#include <functional>

#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"

namespace lectaro::ui {

// A themed button made from a text label, so that its colours show the same on every platform.
// A left press acts at once (no wait for the release) while the button is enabled; so do Enter and
// Space when the button has the keyboard focus (from Tab).
class LabelButton : public PressLabel {
    Q_OBJECT
public:
    LabelButton(QWidget* parent, const QString& text, std::function<void()> command, const QString& background,
                const QString& hoverBackground, const QString& textColor = INK_300,
                const QString& hoverTextColor = WHITE, const QFont& font = ui::themeFont(FONT(), 9), int padX = 12,
                int padY = 4);

    // "normal" enables the button (hand cursor, the text colour given at creation); any other value
    // ("disabled") makes it ignore clicks, with the arrow cursor and dimmed text.
    void setState(const QString& state);
    bool isButtonEnabled() const { return m_enabled; }

    // The hover fade's retarget (used to turn Pause into Resume and back).
    void hoverRetarget(const QString& background, const QString& hoverBackground, const QString& text = {},
                       const QString& hoverText = {});
    HoverFade* hoverFade() const { return m_fade; }

    void setCommand(std::function<void()> command) { m_command = std::move(command); }

    void press() override;
    bool pressEnabled() const override { return m_enabled; }

Q_SIGNALS:
    // Emitted on every accepted press, after the command ran.
    void clicked();

private:
    std::function<void()> m_command;
    QString m_textColor; // as given at creation
    bool m_enabled = true;
    HoverFade* m_fade = nullptr;
};

LabelButton* makeLabelButton(QWidget* parent, const QString& text, std::function<void()> command,
                             const QString& background, const QString& hoverBackground,
                             const QString& textColor = INK_300, const QString& hoverTextColor = WHITE,
                             const QFont& font = ui::themeFont(FONT(), 9), int padX = 12, int padY = 4);

} // namespace lectaro::ui
