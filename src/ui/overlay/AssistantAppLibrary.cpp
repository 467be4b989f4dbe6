// The search popup (Ctrl+F) over the lecture library, and the place in a chat it leads to.
#include "ui/overlay/AssistantApp.h"

#include "ui/popups/SearchWindow.h"

#include <QLineEdit>

namespace lectaro::ui {

// Null when no popup is open, which is how openSearch() decides between reusing a window and
// making one.
SearchWindow* AssistantApp::searchWindow() const {
    return qobject_cast<SearchWindow*>(m_searchWindow.data());
}

void AssistantApp::openSearch() {
    if (m_closing)
        return;
    if (SearchWindow* open = searchWindow()) {
        open->raise();
        open->activateWindow();
        open->queryField()->setFocus();
        open->queryField()->selectAll();
        return;
    }
    auto* popup = new SearchWindow(this, m_session->library());
    connect(popup, &SearchWindow::openChatRequested, this, &AssistantApp::openChatAt);
    m_searchWindow = popup;
    popup->show();
    popup->activateWindow();
}

void AssistantApp::openChatAt(const QString& id, const QString& text) {
    m_searchTarget = std::make_pair(id, text);
    if (chatSession().currentId() == id)
        revealSearchTarget();
    else
        switchChat(id); // the place is selected once the chat is shown
}

void AssistantApp::revealSearchTarget() {
    if (!m_searchTarget || chatSession().currentId() != m_searchTarget->first)
        return;
    if (const QString text = std::exchange(m_searchTarget, std::nullopt)->second; !text.isEmpty())
        m_column->selectText(text);
}

} // namespace lectaro::ui
