// The language menu with its pinned chips, and the input device menu.
#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"
#include "core/util/PostToUi.h"
#include "platform/PlatformFactory.h"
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
    for (const QString& code : m_pinnedLangs) {
        PressLabel* chip = makeLanguageChip(
            code, code == current, [this, code] { selectPinnedLang(code); }, m_pinnedFrame);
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

void AssistantApp::onLanguageChange(const QString& displayName) {
    for (const auto& option : config::LANGUAGE_OPTIONS) {
        if (displayName != QString::fromUtf8(option.label))
            continue;
        m_transcriptionLanguage = QString::fromLatin1(option.code);
        m_pipeline->setLanguage(m_transcriptionLanguage);
        m_settingsWriter.saveLanguage(m_transcriptionLanguage);
        drawPinIcon();
        rebuildPinned();
        return;
    }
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
    const QString code = currentLangCode();
    if (m_pinnedLangs.contains(code))
        m_pinnedLangs.removeAll(code);
    else
        m_pinnedLangs << code;
    m_settingsWriter.savePinnedLanguages(m_pinnedLangs);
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

namespace {
const QString kNoDevices = QStringLiteral("No devices");
const QString kListening = QStringLiteral("Listening...");
const QString kSoundLost = QStringLiteral("Sound input lost, retrying...");
} // namespace

void AssistantApp::setupSoundServer() {
    m_soundServer = platform::createSoundServer();
    m_listener->setStateCallback([this](bool capturing, const QString& source) {
        // The capture thread; the listener stops calling before this window goes.
        util::postTo(this, [this, capturing, source] {
            if (!m_closing)
                onCaptureState(capturing, source);
        });
    });
    if (!m_soundServer)
        return;
    m_listener->setCapture(platform::createAudioCapture(m_soundServer));
    m_soundHandler = m_soundServer->addChangeHandler([this] {
        // The sound server's thread; removed in the destructor before anything else goes.
        util::postTo(this, [this] {
            if (!m_closing)
                refreshSources();
        });
    });
}

void AssistantApp::fillDeviceMenu() {
    if (m_soundServer) {
        // The sound server's sources by their descriptions; capture follows the default output's
        // monitor, so the computer's own sound is heard without any set-up.
        m_sources = m_soundServer->sources();
        refreshSources();
        return;
    }
    // PortAudio's devices, listed once: the first device with "blackhole" in its name is captured from.
    m_devices = m_listener->inputDevices();
    QStringList names;
    for (const auto& device : m_devices)
        names << device.second;
    if (names.isEmpty())
        names << kNoDevices;
    m_deviceMenu->setItems(names);
    m_deviceMenu->setCurrentText(names.first());
    for (const auto& [index, name] : m_devices) {
        if (name.contains(QLatin1String("blackhole"), Qt::CaseInsensitive)) {
            m_deviceMenu->setCurrentText(name);
            m_listener->setDevice(index);
            break;
        }
    }
}

void AssistantApp::refreshSources() {
    if (!m_soundServer || !m_deviceMenu)
        return;
    const QString shown = m_deviceMenu->currentText();
    m_sources = m_soundServer->sources();
    QStringList names;
    for (const ports::SoundSource& source : m_sources)
        names << source.name;
    if (names.isEmpty())
        names << kNoDevices;
    m_deviceMenu->setItems(names);
    // A picked source that went away stays shown: capture waits for it to come back.
    QString current = names.contains(shown) || m_sourcePicked ? shown : names.first();
    if (!m_sourcePicked) {
        const std::optional<QString> monitor = m_soundServer->defaultOutputMonitor();
        for (const ports::SoundSource& source : m_sources) {
            if (monitor && source.id == *monitor) {
                current = source.name;
                break;
            }
        }
    }
    m_deviceMenu->setCurrentText(current);
}

void AssistantApp::onDeviceChange(const QString& name) {
    if (m_soundServer) {
        for (const ports::SoundSource& source : m_sources) {
            if (source.name == name) {
                m_sourcePicked = true;
                // The utterance in progress goes on to transcription; capture moves at once.
                m_listener->setSource(source.id);
                return;
            }
        }
        return;
    }
    for (const auto& [index, deviceName] : m_devices) {
        if (deviceName == name) {
            // Capture moves at once; the utterance in progress goes on to transcription.
            m_listener->setDevice(index);
            return;
        }
    }
}

void AssistantApp::onCaptureState(bool capturing, const QString& source) {
    Q_UNUSED(source);
    if (!capturing) {
        m_captureLost = true;
        setStatus(kSoundLost, answering::StatusColour::Warning);
        return;
    }
    if (m_captureLost) {
        m_captureLost = false;
        // Back to listening, unless something newer took the status line meanwhile.
        if (m_statusVar == kSoundLost)
            setStatus(isPaused() ? QStringLiteral("Paused") : kListening,
                      isPaused() ? answering::StatusColour::Warning : answering::StatusColour::Green);
    }
}

} // namespace lectaro::ui
