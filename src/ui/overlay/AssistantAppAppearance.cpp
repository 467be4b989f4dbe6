// Opacity, hotkey hint, font size and text colour from the settings; Control with the wheel.
#include "ui/overlay/AssistantApp.h"

#include <algorithm>

namespace lectaro::ui {

void AssistantApp::applySettings(const config::Settings& settings) {
    setWindowOpacity(config::clampOpacity(settings.opacity));
    m_session->removeHotkeys();
    setUserSettings(settings);
    m_session->registerHotkeys();
    m_column->showHotkeys(settings);
    applyFontSize(settings.fontSize);
    applyTextColor(settings.textColor);
}

void AssistantApp::applyFontSize(int size) {
    m_fontSize = size;
    m_column->applyFontSize(size);
}

void AssistantApp::applyTextColor(const QString& color) {
    m_column->applyTextColor(color);
}

void AssistantApp::onCtrlScroll(int delta) {
    const int size = delta > 0 ? std::min(kFontSizeMax, m_fontSize + 1) : std::max(kFontSizeMin, m_fontSize - 1);
    if (size == m_fontSize)
        return;
    applyFontSize(size);
    m_session->setFontSize(size);
}

} // namespace lectaro::ui
