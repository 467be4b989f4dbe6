// The hooks that the chat sessions fill in.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"

namespace lectaro::ui {

void AssistantApp::initChatSessions() {
    // The last used chat (or the newest, or a new "Chat 1") is loaded here and the sidebar filled.
}

void AssistantApp::saveCurrentSession() {
    // The current chat's transcript, answers, context, history and pairs are stored here.
}

} // namespace lectaro::ui
