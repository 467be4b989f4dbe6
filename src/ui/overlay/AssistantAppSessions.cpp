// The chats (sidebar, loading, saving, autosave), the export and the context files.
#include "ui/overlay/AssistantApp.h"

#include "core/chats/ExportDocument.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/DeleteChatBox.h"
#include "ui/overlay/RenameChatDialog.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QShortcut>

namespace lectaro::ui {

// ---- Start -----------------------------------------------------------------------------------------

void AssistantApp::initChats() {
    connect(&chatSession(), &chats::ChatSession::chatShown, this, [this] {
        m_sidebar->highlight(chatSession().currentId());
        revealSearchTarget();
    });
    connect(m_sidebar, &ChatsSidebar::chatClicked, this, &AssistantApp::switchChat);
    connect(m_sidebar, &ChatsSidebar::renameRequested, this, &AssistantApp::renameChat);
    connect(m_sidebar, &ChatsSidebar::deleteRequested, this, &AssistantApp::deleteChat);
    m_session->startChats();
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &AssistantApp::openSearch);
}

// ---- The chat session's view -------------------------------------------------------------------------

chats::ChatView::Content AssistantApp::chatContent() {
    return {transcriptArea()->toPlainText(), textArea()->toPlainText(),
            contextArea()->toPlainText(),    pipeline().history(),
            userSettings().presetId,         userSettings().customPrompt};
}

void AssistantApp::showChat(const storage::ChatSession& chat) {
    clearTranscript();
    if (!chat.transcript.isEmpty())
        transcriptArea()->setPlainText(chat.transcript);
    // Stored as plain text; drawn again as it was written (colours, examples that fold).
    answerLog().resetExampleCounter();
    answerLog().setStoredText(chat.answersText);
    contextArea()->setPlainText(chat.context);
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    m_session->adoptChat(&chat);
}

void AssistantApp::showEmptyChat() {
    clearTranscript();
    answerLog().clear();
    answerLog().resetExampleCounter();
    contextArea()->clear();
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    m_session->adoptChat(nullptr);
}

void AssistantApp::showChatList(const std::vector<storage::ChatSessionSummary>& chats, const QString& currentId) {
    m_sidebar->setChats(chats, currentId);
    putCloseDotLast(); // the new rows joined the end of the Tab order
}

// ---- Sidebar operations ------------------------------------------------------------------------------

void AssistantApp::newChat() {
    chatSession().newChat();
}

void AssistantApp::switchChat(const QString& id) {
    chatSession().switchTo(id);
}

void AssistantApp::renameChat(const QString& id) {
    if (m_renameDialog)
        m_renameDialog->close();
    m_renameDialog = new RenameChatDialog(this, chatSession().name(id).value_or(QStringLiteral("Chat")));
    connect(m_renameDialog, &RenameChatDialog::confirmed, this,
            [this, id](const QString& text) { chatSession().rename(id, text); });
    m_renameDialog->show();
    m_renameDialog->activateWindow();
}

RenameChatDialog* AssistantApp::renameDialog() const {
    return m_renameDialog.data();
}

void AssistantApp::deleteChat(const QString& id) {
    if (m_deleteConfirm)
        return; // one question at a time
    chatSession().requestDelete(id);
}

QMessageBox* AssistantApp::deleteConfirmation() const {
    return m_deleteConfirm;
}

void AssistantApp::confirmChatDelete(const QString& id, const QString& name, const Holdings& holds) {
    if (m_deleteConfirm)
        return; // one question at a time
    m_deleteConfirm = askToDeleteChat(this, holds.question(name), [this, id] {
        if (!m_closing)
            chatSession().removeChat(id);
    });
}

// ---- Export and context files ----------------------------------------------------------------------

QString AssistantApp::askForFile(const FileDialogRequest& request) {
    const QString path = ui::askForFile(this, request, m_session->lastFileFolder(), m_fileDialogHook);
    m_session->rememberFileFolder(path);
    return path;
}

std::unique_ptr<QFileDialog> AssistantApp::createFileDialog(const FileDialogRequest& request) {
    return ui::createFileDialog(this, request);
}

void AssistantApp::exportSession() {
    const QString transcript = transcriptArea()->toPlainText();
    const QString answers = textArea()->toPlainText();
    if (!m_session->hasExport(transcript, answers)) {
        setTransientStatus(QStringLiteral("Nothing to export"));
        return;
    }
    const QString path = askForFile(FileDialogRequest::exportChat());
    if (path.isEmpty())
        return;
    const std::optional<QByteArray> bytes = m_session->exportBytes(path, transcript, answers);
    if (!bytes)
        setTransientStatus(QStringLiteral("Nothing to export"));
    else if (const std::optional<QString> error = chats::writeFileAtomically(path, *bytes))
        showError(QStringLiteral("Export error: ") + *error);
    else
        setTransientStatus(QStringLiteral("Exported!"));
}

void AssistantApp::loadContextFile() {
    if (contextLoadRunning())
        return; // one file at a time
    const QString path = askForFile(FileDialogRequest::contextFile());
    if (path.isEmpty())
        return;
    m_session->loadContextFile(path, [this](const QString& text) { contextArea()->setPlainText(text); });
}

} // namespace lectaro::ui
