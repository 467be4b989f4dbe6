// The language menu with its pinned chips, and the input device menu.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/PinButton.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace lectaro::ui {

namespace {
// A chip: a label that a left press, Enter or Space chooses; screen readers see a radio button named
// after its language, on while it is the current one.
PressLabel* makeLanguageChip(const QString& code, bool current, std::function<void()> onPress, QWidget* parent) {
    auto* chip = new PressLabel(QLatin1Char(' ') + code.toUpper() + QLatin1Char(' '), parent, std::move(onPress),
                                QAccessible::RadioButton);
    chip->setFont(themeFont(FONT(), 7, Weight::Bold));
    chip->setContentsMargins(3, 1, 3, 1);
    chip->setProperty("languageCode", code);
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (code == QLatin1String(option.code))
            chip->setSpokenName(QString::fromUtf8(option.label).section(QStringLiteral("  "), 0, 0));
    chip->setCheckedBy([current] { return current; });
    return chip;
}
} // namespace

QString AssistantApp::currentLangCode() const {
    return session::OverlaySession::languageCode(m_langMenu->currentText());
}

void AssistantApp::drawPinIcon() {
    m_pinBtn->setPinned(m_session->pinnedLanguages().contains(currentLangCode()));
}

void AssistantApp::rebuildPinned() {
    // A chip's own press rebuilds the chips: the old ones go once that event has returned. The
    // keyboard focus stays on the chip of the same language.
    QString focusedCode;
    for (QLabel* chip : m_pinnedBtns)
        if (chip->hasFocus())
            focusedCode = chip->property("languageCode").toString();
    for (QLabel* chip : m_pinnedBtns) {
        chip->hide();
        m_pinnedLayout->removeWidget(chip);
        chip->deleteLater();
    }
    m_pinnedBtns.clear();
    const QString current = currentLangCode();
    for (const QString& code : m_session->pinnedLanguages()) {
        PressLabel* chip = makeLanguageChip(
            code, code == current, [this, code] { m_langMenu->choose(session::OverlaySession::languageLabel(code)); },
            m_pinnedFrame);
        if (code == current)
            setWidgetColors(chip, ACCENT_FILL, QString(WHITE));
        else {
            setWidgetColors(chip, INK_700, QString(INK_300));
            attachHoverFade(chip, INK_700, INK_600, INK_300, INK_100);
        }
        m_pinnedLayout->addWidget(chip);
        m_pinnedBtns.push_back(chip);
        if (code == focusedCode)
            chip->setFocus(Qt::TabFocusReason);
    }
    m_pinnedFrame->setVisible(!m_pinnedBtns.empty());
}

void AssistantApp::showTranscribeLanguages(const std::optional<QStringList>& codes) {
    QStringList unavailable;
    if (codes)
        for (const auto& option : config::LANGUAGE_OPTIONS)
            if (!codes->contains(QLatin1String(option.code)))
                unavailable << QString::fromUtf8(option.label);
    m_langMenu->setUnavailable(unavailable, QStringLiteral("not available on this service"));
}

void AssistantApp::togglePinLanguage() {
    m_session->togglePin(currentLangCode());
    drawPinIcon();
    rebuildPinned();
}

void AssistantApp::showInputs(const QStringList& names, const QString& current) {
    if (!m_deviceMenu)
        return;
    m_deviceMenu->setItems(names);
    m_deviceMenu->setCurrentText(current);
}

} // namespace lectaro::ui
