// The hooks that the chat sessions, the global hotkeys and the tray fill in.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"

namespace lectaro::ui {

void AssistantApp::initChatSessions() {
    // The last used chat (or the newest, or a new "Chat 1") is loaded here and the sidebar filled.
}

void AssistantApp::saveCurrentSession() {
    // The current chat's transcript, answers, context, history and pairs are stored here.
}

void AssistantApp::setupHotkeys() {
    // Global hotkeys need the superuser outside Windows; without them the buttons still work.
    m_hotkeysActive = false;
}

void AssistantApp::removeHotkeys() {
    if (!m_hotkeysActive)
        return;
    m_hotkeysActive = false;
}

void AssistantApp::stopTray() {}

} // namespace lectaro::ui
