// The chats (sidebar, loading, saving, autosave), the export and the context files.
#include "ui/overlay/AssistantApp.h"

#include "core/chats/ExportDocument.h"
#include "core/chats/TimedExport.h"
#include "core/util/DisplayText.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/RenameChatDialog.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/theme/Palette.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>

namespace lectaro::ui {

namespace {

answering::Conversation fromStored(const std::vector<storage::ChatMessage>& stored) {
    answering::Conversation history;
    history.reserve(stored.size());
    for (const storage::ChatMessage& m : stored)
        history.push_back({m.role, m.content});
    return history;
}

} // namespace

// ---- Start -----------------------------------------------------------------------------------------

void AssistantApp::initChats() {
    connect(&chatSession(), &chats::ChatSession::chatShown, this, [this] {
        m_sidebar->highlight(chatSession().currentId());
        revealSearchTarget();
    });
    connect(m_sidebar, &ChatsSidebar::chatClicked, this, &AssistantApp::switchChat);
    connect(m_sidebar, &ChatsSidebar::renameRequested, this, &AssistantApp::renameChat);
    connect(m_sidebar, &ChatsSidebar::deleteRequested, this, &AssistantApp::deleteChat);
    chatSession().start();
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
    pipeline().loadChatState(fromStored(chat.conversationHistory));
    pipeline().refreshLectureText();
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    config::Settings settings = userSettings();
    settings.presetId = chat.presetId.isEmpty() ? QStringLiteral("default") : chat.presetId;
    settings.customPrompt = chat.customPrompt;
    setUserSettings(settings);
}

void AssistantApp::showEmptyChat() {
    clearTranscript();
    pipeline().loadChatState({});
    answerLog().clear();
    contextArea()->clear();
    pipeline().refreshLectureText();
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    answerLog().resetExampleCounter();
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
    QString name = QStringLiteral("Chat");
    for (const storage::ChatSessionSummary& chat : chatList())
        if (chat.id == id)
            name = chat.name;
    if (m_renameDialog)
        m_renameDialog->close();
    m_renameDialog = new RenameChatDialog(this, name);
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
    // One click on "×" must not take a chat's answers, transcript or notes with no way back.
    QStringList parts;
    if (holds.answers == 1)
        parts << QStringLiteral("its answer");
    else if (holds.answers > 1)
        parts << QStringLiteral("its %1 answers").arg(holds.answers);
    if (holds.transcript)
        parts << QStringLiteral("its transcript");
    if (holds.notes)
        parts << QStringLiteral("its notes");
    QString what = parts.takeLast();
    if (!parts.isEmpty())
        what = parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + what;
    m_deleteConfirm = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Delete Chat"),
        QStringLiteral("Delete \"%1\" and %2? This cannot be undone.").arg(util::oneLineForDisplay(name, 60), what),
        QMessageBox::Cancel, this);
    QPushButton* remove = m_deleteConfirm->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    m_deleteConfirm->setDefaultButton(QMessageBox::Cancel);
    m_deleteConfirm->setPalette(themePalette());
    m_deleteConfirm->setAttribute(Qt::WA_DeleteOnClose);
    m_deleteConfirm->setTextFormat(Qt::PlainText);
    QMessageBox* box = m_deleteConfirm;
    connect(box, &QMessageBox::finished, this, [this, box, remove, id] {
        if (box->clickedButton() == remove && !m_closing)
            chatSession().removeChat(id);
    });
    m_deleteConfirm->open();
}

// ---- Export and context files ----------------------------------------------------------------------

QString AssistantApp::askForFile(const FileDialogRequest& asked) {
    FileDialogRequest request = asked;
    const QString last = config::loadConfig().value(u"last_file_folder").toString();
    request.directory = fileDialogFolder(last);
    QString path;
    if (m_fileDialogHook) {
        path = m_fileDialogHook(request);
    } else {
        const std::unique_ptr<QFileDialog> dialog = createFileDialog(request);
        if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            path = dialog->selectedFiles().constFirst();
    }
    if (const QString folder = QFileInfo(path).absolutePath(); !path.isEmpty() && folder != last)
        settingsWriter().merge(util::JsonObject{{QStringLiteral("last_file_folder"), folder}});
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
    FileDialogRequest request;
    request.save = true;
    request.title = QStringLiteral("Export Session");
    request.proposedName = QStringLiteral("session_export.md");
    request.defaultSuffix = QStringLiteral("md");
    request.filters = chats::exportFilters();
    const QString path = askForFile(request);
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
    FileDialogRequest request;
    request.title = QStringLiteral("Load Context File");
    request.filters = {QStringLiteral("Documents (*.txt *.md *.docx *.pdf)"),
                       QStringLiteral("Text files (*.txt *.md *.py *.js *.html *.css *.json *.csv)"),
                       QStringLiteral("Word documents (*.docx)"), QStringLiteral("PDF documents (*.pdf)"),
                       QStringLiteral("All files (*.*)")};
    const QString path = askForFile(request);
    if (path.isEmpty())
        return;
    m_session->loadContextFile(path, [this](const QString& text) { contextArea()->setPlainText(text); });
}

} // namespace lectaro::ui
