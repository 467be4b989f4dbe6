// The language menu with its pinned chips, and the input device menu.
#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/PinButton.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace lectaro::ui {

namespace {
// A chip: a label that reports a left press.
class LanguageChip : public QLabel {
public:
    LanguageChip(const QString& code, std::function<void()> onPress, QWidget* parent)
        : QLabel(QLatin1Char(' ') + code.toUpper() + QLatin1Char(' '), parent), m_onPress(std::move(onPress)) {
        setFont(themeFont(FONT(), 7, Weight::Bold));
        setCursor(Qt::PointingHandCursor);
        setContentsMargins(3, 1, 3, 1);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && m_onPress)
            m_onPress();
    }

private:
    std::function<void()> m_onPress;
};
} // namespace

QString AssistantApp::currentLangCode() const {
    const QString shown = m_langMenu->currentText();
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (shown == QString::fromUtf8(option.label))
            return QString::fromLatin1(option.code);
    return QStringLiteral("en");
}

void AssistantApp::drawPinIcon() {
    m_pinBtn->setPinned(m_pinnedLangs.contains(currentLangCode()));
}

void AssistantApp::rebuildPinned() {
    for (QLabel* chip : m_pinnedBtns)
        delete chip;
    m_pinnedBtns.clear();
    const QString current = currentLangCode();
    for (const QString& code : m_pinnedLangs) {
        auto* chip = new LanguageChip(
            code, [this, code] { selectPinnedLang(code); }, m_pinnedFrame);
        if (code == current)
            setWidgetColors(chip, ACCENT, QString(WHITE));
        else {
            setWidgetColors(chip, INK_700, QString(INK_300));
            attachHoverFade(chip, INK_700, INK_600, INK_300, INK_100);
        }
        m_pinnedLayout->addWidget(chip);
        m_pinnedBtns.push_back(chip);
    }
    m_pinnedFrame->setVisible(!m_pinnedBtns.empty());
}

void AssistantApp::onLanguageChange(const QString& displayName) {
    for (const auto& option : config::LANGUAGE_OPTIONS) {
        if (displayName != QString::fromUtf8(option.label))
            continue;
        m_whisperLang = QString::fromLatin1(option.code);
        m_pipeline->setLanguage(m_whisperLang);
        config::saveLanguage(m_whisperLang);
        drawPinIcon();
        rebuildPinned();
        return;
    }
}

void AssistantApp::togglePinLanguage() {
    const QString code = currentLangCode();
    if (m_pinnedLangs.contains(code))
        m_pinnedLangs.removeAll(code);
    else
        m_pinnedLangs << code;
    config::savePinnedLanguages(m_pinnedLangs);
    drawPinIcon();
    rebuildPinned();
}

void AssistantApp::selectPinnedLang(const QString& code) {
    for (const auto& option : config::LANGUAGE_OPTIONS) {
        if (code == QLatin1String(option.code)) {
            m_langMenu->choose(QString::fromUtf8(option.label)); // runs onLanguageChange
            return;
        }
    }
}

void AssistantApp::onDeviceChange(const QString& name) {
    for (const auto& [index, deviceName] : m_devices) {
        if (deviceName == name) {
            // Taken by the next capture start; the running capture keeps its device.
            m_listener->setDevice(index);
            return;
        }
    }
}

} // namespace lectaro::ui
