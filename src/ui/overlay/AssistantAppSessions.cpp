// The chats (sidebar, loading, saving, autosave), the export and the context files.
#include "ui/overlay/AssistantApp.h"

#include "core/chats/ExportDocument.h"
#include "core/chats/TimedExport.h"
#include "core/config/Constants.h"
#include "core/library/Library.h"
#include "core/util/DisplayText.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/RenameChatDialog.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/theme/Palette.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace lectaro::ui {

namespace {

const QString kLastChatKey = QStringLiteral("last_chat_session_id");

std::vector<storage::ChatMessage> toStored(const answering::Conversation& history) {
    std::vector<storage::ChatMessage> stored;
    stored.reserve(history.size());
    for (const answering::Message& m : history)
        stored.push_back({m.role, m.content});
    return stored;
}

answering::Conversation fromStored(const std::vector<storage::ChatMessage>& stored) {
    answering::Conversation history;
    history.reserve(stored.size());
    for (const storage::ChatMessage& m : stored)
        history.push_back({m.role, m.content});
    return history;
}

// The stored figures, one per pair: an element that is not an object of figures (or missing) is none.
std::vector<std::optional<answering::AnswerLatency>> latencyFromStored(const QByteArray& stored, std::size_t pairs) {
    std::vector<std::optional<answering::AnswerLatency>> latency(pairs);
    const std::optional<util::Json> parsed = util::Json::parse(stored);
    if (!parsed || !parsed->isArray())
        return latency;
    const util::JsonArray& items = parsed->array();
    for (std::size_t i = 0; i < pairs && i < items.size(); ++i)
        latency[i] = answering::AnswerLatency::fromJson(items[i]);
    return latency;
}

QByteArray latencyToStored(const std::vector<std::optional<answering::AnswerLatency>>& latency) {
    util::JsonArray items;
    for (const auto& figures : latency)
        items.push_back(figures ? figures->toJson() : util::Json());
    return util::Json(std::move(items)).dump();
}

} // namespace

// ---- Start -----------------------------------------------------------------------------------------

void AssistantApp::initChatSessions() {
    m_db = storage::HistoryDb(config::historyDbPath());
    m_storage = std::make_unique<storage::StorageWorker>();
    m_contextLoader = std::make_unique<chats::ContextFileLoader>();
    connect(m_sidebar, &ChatsSidebar::chatClicked, this, &AssistantApp::switchChat);
    connect(m_sidebar, &ChatsSidebar::renameRequested, this, &AssistantApp::renameChat);
    connect(m_sidebar, &ChatsSidebar::deleteRequested, this, &AssistantApp::deleteChat);

    // Read here, during construction: the window is not shown yet and nothing else is queued.
    const std::vector<storage::ChatSessionSummary> chats = m_db.listChatSessions();
    const util::JsonObject cfg = config::loadConfig();
    const util::Json& stored = cfg.value(kLastChatKey);
    const QString lastId = stored.isString() ? stored.toString() : QString();
    std::optional<QString> startId;
    for (const storage::ChatSessionSummary& chat : chats)
        if (!lastId.isEmpty() && chat.id == lastId)
            startId = chat.id;
    if (!startId && !chats.empty())
        startId = chats.front().id;
    if (startId) {
        if (const std::optional<storage::ChatSession> chat = m_db.loadChatSession(*startId))
            applyLoadedChat(*chat);
    }
    if (!m_currentSessionId) {
        // No chat yet (or the chosen one could not be read): a new one, whose areas are already empty.
        m_currentSessionId = m_db.createChatSession().id;
    }
    showChatList(m_db.listChatSessions());
}

// ---- Loading and saving ------------------------------------------------------------------------------

void AssistantApp::applyLoadedChat(const storage::ChatSession& chat) {
    m_currentSessionId = chat.id;
    clearTranscript();
    if (!chat.transcript.isEmpty())
        m_transcriptArea->setPlainText(chat.transcript);
    // Stored answers carry no tags: plain text in the log's own colour.
    m_answerLog->setPlainText(chat.answersText);
    m_contextArea->setPlainText(chat.context);
    m_pipeline->loadChatState(fromStored(chat.conversationHistory));
    m_sessionQaPairs = chat.sessionQaPairs;
    m_sessionQaLatency = latencyFromStored(chat.qaLatency, m_sessionQaPairs.size());
    m_timedTranscript = chat.timedTranscript;
    m_pipeline->refreshLectureText();
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    m_answerLog->resetExampleCounter();
    config::Settings settings = m_userSettings;
    settings.presetId = chat.presetId.isEmpty() ? QStringLiteral("default") : chat.presetId;
    settings.customPrompt = chat.customPrompt;
    setUserSettings(settings);
    // config.json takes the chat's preset and its id in one write, queued with the database work.
    util::JsonObject partial = m_userSettings.toJson();
    partial.insert(kLastChatKey, chat.id);
    writeConfig(std::move(partial));
    revealSearchTarget();
}

void AssistantApp::writeConfig(util::JsonObject partial) {
    if (m_storage)
        m_storage->post([partial = std::move(partial)] { config::saveSettings(partial); });
    else
        config::saveSettings(partial);
}

void AssistantApp::resetChatState() {
    clearTranscript();
    m_pipeline->loadChatState({});
    m_answerLog->clear();
    m_contextArea->clear();
    m_sessionQaPairs.clear();
    m_sessionQaLatency.clear();
    m_timedTranscript.clear();
    m_pipeline->refreshLectureText();
    m_lastAnswer.reset();
    setCapturedScreenshot(std::nullopt);
    m_answerLog->resetExampleCounter();
}

void AssistantApp::storeLastChatId(const QString& id) {
    writeConfig(util::JsonObject{{kLastChatKey, id}});
}

void AssistantApp::saveCurrentSession() {
    if (!m_currentSessionId || !m_storage)
        return;
    // The texts are taken now; the JSON and the write happen on the storage worker, in order.
    m_storage->post([db = m_db, id = *m_currentSessionId, transcript = m_transcriptArea->toPlainText().trimmed(),
                     answers = m_textArea->toPlainText().trimmed(), context = m_contextArea->toPlainText().trimmed(),
                     history = m_pipeline->history(), pairs = m_sessionQaPairs, presetId = m_userSettings.presetId,
                     customPrompt = m_userSettings.customPrompt, pieces = m_timedTranscript,
                     latency = m_sessionQaLatency, library = m_library] {
        db.saveChatSession(id, transcript, answers, context, toStored(history), pairs,
                           presetId.isEmpty() ? QStringLiteral("default") : presetId, customPrompt, pieces,
                           latencyToStored(latency));
        if (library)
            library->chatChanged(id); // the search follows the chat as saved
    });
}

void AssistantApp::saveQaHistory(const QString& question, const QString& answer, const QString& language,
                                 const QString& username) {
    m_storage->post(
        [db = m_db, question, answer, language, username] { db.saveQaHistory(question, answer, language, username); });
}

// ---- Sidebar operations ------------------------------------------------------------------------------

void AssistantApp::newChat() {
    saveCurrentSession();
    // Until the new row exists nothing is saved under any id, so the chat just saved stays as it was.
    m_currentSessionId.reset();
    m_pendingSwitch.reset();
    resetChatState();
    m_storage->request(
        this,
        [db = m_db] {
            storage::NewChatSession created = db.createChatSession();
            return std::make_pair(std::move(created), db.listChatSessions());
        },
        [this](std::pair<storage::NewChatSession, std::vector<storage::ChatSessionSummary>> result) {
            if (m_closing)
                return;
            m_currentSessionId = result.first.id;
            storeLastChatId(result.first.id);
            showChatList(std::move(result.second));
        });
}

void AssistantApp::switchChat(const QString& id) {
    if (id == m_currentSessionId || id == m_pendingSwitch)
        return;
    m_pendingSwitch = id;
    m_storage->request(
        this, [db = m_db, id] { return db.loadChatSession(id); },
        [this, id](std::optional<storage::ChatSession> chat) {
            if (m_pendingSwitch == id)
                m_pendingSwitch.reset();
            if (m_closing)
                return;
            // The chat shown is stored as it is now, answers that came in while the row was read included.
            saveCurrentSession();
            if (!chat)
                return;
            applyLoadedChat(*chat);
            highlightActiveChat();
        });
}

void AssistantApp::renameChat(const QString& id) {
    QString name = QStringLiteral("Chat");
    for (const storage::ChatSessionSummary& chat : m_chatList)
        if (chat.id == id)
            name = chat.name;
    if (m_renameDialog)
        m_renameDialog->close();
    m_renameDialog = new RenameChatDialog(this, name);
    connect(m_renameDialog, &RenameChatDialog::confirmed, this,
            [this, id](const QString& text) { applyRename(id, text); });
    m_renameDialog->show();
    m_renameDialog->activateWindow();
}

RenameChatDialog* AssistantApp::renameDialog() const {
    return m_renameDialog.data();
}

void AssistantApp::applyRename(const QString& id, const QString& text) {
    const QString name = text.trimmed();
    if (name.isEmpty())
        return;
    m_storage->request(
        this,
        [db = m_db, id, name, library = m_library] {
            db.renameChatSession(id, name);
            if (library)
                library->chatChanged(id);
            return db.listChatSessions();
        },
        [this](std::vector<storage::ChatSessionSummary> chats) { showChatList(std::move(chats)); });
}

void AssistantApp::deleteChat(const QString& id) {
    if (m_deleteConfirm)
        return; // one question at a time
    struct Stored {
        QString name;
        std::size_t answers = 0;
    };
    m_storage->request(
        this,
        [db = m_db, id] {
            Stored stored;
            if (const std::optional<storage::ChatSession> chat = db.loadChatSession(id)) {
                stored.name = chat->name;
                stored.answers = chat->sessionQaPairs.size();
            }
            return stored;
        },
        [this, id](Stored stored) {
            if (m_closing || m_deleteConfirm)
                return;
            // The current chat's answers may not be stored yet.
            const std::size_t answers =
                m_currentSessionId == id ? std::max(stored.answers, m_sessionQaPairs.size()) : stored.answers;
            if (answers == 0)
                removeChat(id);
            else
                confirmChatDelete(id, stored.name, answers);
        });
}

QMessageBox* AssistantApp::deleteConfirmation() const {
    return m_deleteConfirm;
}

void AssistantApp::confirmChatDelete(const QString& id, const QString& name, std::size_t answers) {
    // One click on "×" must not take a chat's answers with no way back.
    const QString what = answers == 1 ? QStringLiteral("its answer") : QStringLiteral("its %1 answers").arg(answers);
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
            removeChat(id);
    });
    m_deleteConfirm->open();
}

void AssistantApp::removeChat(const QString& id) {
    struct Outcome {
        bool refused = false;
        bool wasCurrent = false;
        std::optional<storage::ChatSession> next;
        std::vector<storage::ChatSessionSummary> chats;
    };
    const bool current = id == m_currentSessionId;
    m_storage->request(
        this,
        [db = m_db, id, current, library = m_library] {
            Outcome outcome;
            const std::vector<storage::ChatSessionSummary> before = db.listChatSessions();
            if (before.size() <= 1) {
                outcome.refused = true;
                return outcome;
            }
            db.deleteChatSession(id);
            if (library)
                library->chatChanged(id); // a deleted chat leaves the search
            outcome.wasCurrent = current;
            if (current) {
                for (const storage::ChatSessionSummary& chat : before)
                    if (chat.id != id) {
                        outcome.next = db.loadChatSession(chat.id);
                        break;
                    }
            }
            outcome.chats = db.listChatSessions();
            return outcome;
        },
        [this, id](Outcome outcome) {
            if (m_closing)
                return;
            if (outcome.refused) {
                setTransientStatus(QStringLiteral("Cannot delete last chat"));
                return;
            }
            // The deleted chat's unsaved content is dropped; it is still current unless the user moved on.
            if (outcome.wasCurrent && outcome.next && m_currentSessionId == id)
                applyLoadedChat(*outcome.next);
            showChatList(std::move(outcome.chats));
        });
}

void AssistantApp::refreshChatList() {
    m_storage->request(
        this, [db = m_db] { return db.listChatSessions(); },
        [this](std::vector<storage::ChatSessionSummary> chats) { showChatList(std::move(chats)); });
}

void AssistantApp::showChatList(std::vector<storage::ChatSessionSummary> chats) {
    m_chatList = std::move(chats);
    m_sidebar->setChats(m_chatList, m_currentSessionId.value_or(QString()));
}

void AssistantApp::highlightActiveChat() {
    m_sidebar->highlight(m_currentSessionId.value_or(QString()));
}

// ---- Export and context files ----------------------------------------------------------------------

QString AssistantApp::askForFile(const FileDialogRequest& request) {
    if (m_fileDialogHook)
        return m_fileDialogHook(request);
    const std::unique_ptr<QFileDialog> dialog = createFileDialog(request);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().constFirst();
}

std::unique_ptr<QFileDialog> AssistantApp::createFileDialog(const FileDialogRequest& request) {
    auto dialog = std::make_unique<QFileDialog>(this, request.title);
    dialog->setPalette(themePalette()); // not the light default over the dark overlay
    dialog->setNameFilters(request.filters);
    if (request.save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDefaultSuffix(request.defaultSuffix);
        dialog->selectFile(request.proposedName);
        // A name typed without an ending gets the ending of the file type picked, so the file is
        // written in the format that was chosen.
        QFileDialog* raw = dialog.get();
        connect(raw, &QFileDialog::filterSelected, raw, [raw, request](const QString& filter) {
            const QString suffix = chats::suffixForFilter(filter);
            raw->setDefaultSuffix(suffix.isEmpty() ? request.defaultSuffix : suffix);
        });
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    return dialog;
}

void AssistantApp::exportSession() {
    const QString transcript = m_transcriptArea->toPlainText().trimmed();
    const QString answers = m_textArea->toPlainText().trimmed();
    if (transcript.isEmpty() && answers.isEmpty() && m_sessionQaPairs.empty() && m_timedTranscript.empty()) {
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
    const chats::ExportFormat format = chats::exportFormatForPath(path);
    const bool subtitles = format == chats::ExportFormat::Srt || format == chats::ExportFormat::Vtt;
    if (subtitles && chats::timedCues(m_timedTranscript).empty()) {
        // Questions without a heard piece (typed in, or from before pieces were kept) give no cue.
        setTransientStatus(QStringLiteral("Nothing to export"));
        return;
    }
    QString document;
    switch (format) {
    case chats::ExportFormat::Srt:
        document = chats::srtDocument(m_timedTranscript);
        break;
    case chats::ExportFormat::Vtt:
        document = chats::vttDocument(m_timedTranscript);
        break;
    case chats::ExportFormat::Json: {
        QString name;
        for (const storage::ChatSessionSummary& chat : m_chatList)
            if (chat.id == m_currentSessionId)
                name = chat.name;
        // Each answer with its latency figures (milliseconds from the end of speech), when kept.
        std::vector<chats::ExportedQa> questions;
        for (std::size_t i = 0; i < m_sessionQaPairs.size(); ++i) {
            util::JsonObject latency;
            if (i < m_sessionQaLatency.size() && m_sessionQaLatency[i])
                latency = m_sessionQaLatency[i]->toJson().object();
            questions.push_back({m_sessionQaPairs[i].question, m_sessionQaPairs[i].answer, std::move(latency)});
        }
        document = chats::jsonDocument(name, m_timedTranscript, questions);
        break;
    }
    case chats::ExportFormat::Markdown:
    case chats::ExportFormat::Text:
        document = chats::exportDocument(transcript, answers, m_sessionQaPairs);
        break;
    }
    const QByteArray bytes = chats::exportBytes(document, config::IS_WINDOWS);
    if (const std::optional<QString> error = chats::writeFileAtomically(path, bytes))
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
    m_contextLoader->start(path, this, [this, path](chats::Extracted result) {
        if (m_closing)
            return;
        if (!result.ok) {
            showError(QStringLiteral("Load error: ") + result.error);
            return;
        }
        m_contextArea->setPlainText(result.text);
        setTransientStatus(QStringLiteral("Context loaded"));
        indexInLibrary(path);
    });
}

} // namespace lectaro::ui
