#include "core/chats/ChatSession.h"

#include "core/config/ConfigStore.h"
#include "core/library/Library.h"
#include "core/util/DisplayText.h"
#include "core/util/Json.h"
#include "core/util/Uuid.h"

#include <algorithm>
#include <utility>

namespace lectaro::chats {

namespace {

std::vector<storage::ChatMessage> toStored(const answering::Conversation& history) {
    std::vector<storage::ChatMessage> stored;
    stored.reserve(history.size());
    for (const answering::Message& m : history)
        stored.push_back({m.role, m.content});
    return stored;
}

// The stored figures, one per pair: an element that is not an object of figures (or missing) is none.
std::vector<QaEntry> entriesFromStored(const storage::ChatSession& chat) {
    std::vector<QaEntry> entries;
    entries.reserve(chat.sessionQaPairs.size());
    for (const storage::QaPair& pair : chat.sessionQaPairs)
        entries.push_back({pair, std::nullopt});
    const std::optional<util::Json> parsed = util::Json::parse(chat.qaLatency);
    if (!parsed || !parsed->isArray())
        return entries;
    const util::JsonArray& items = parsed->array();
    for (std::size_t i = 0; i < entries.size() && i < items.size(); ++i)
        entries[i].latency = answering::AnswerLatency::fromJson(items[i]);
    return entries;
}

QByteArray latencyToStored(const std::vector<QaEntry>& entries) {
    util::JsonArray items;
    for (const QaEntry& entry : entries)
        items.push_back(entry.latency ? entry.latency->toJson() : util::Json());
    return util::Json(std::move(items)).dump();
}

QString storedPreset(const QString& presetId) {
    return presetId.isEmpty() ? QStringLiteral("default") : presetId;
}

} // namespace

QString ChatView::Holdings::question(const QString& chatName) const {
    // One click on "×" must not take a chat's answers, transcript or notes with no way back.
    QStringList parts;
    if (answers == 1)
        parts << QStringLiteral("its answer");
    else if (answers > 1)
        parts << QStringLiteral("its %1 answers").arg(answers);
    if (transcript)
        parts << QStringLiteral("its transcript");
    if (notes)
        parts << QStringLiteral("its notes");
    QString what = parts.isEmpty() ? QString() : parts.takeLast();
    if (!parts.isEmpty())
        what = parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + what;
    return QStringLiteral("Delete \"%1\" and %2? This cannot be undone.")
        .arg(util::oneLineForDisplay(chatName, 60), what);
}

ChatSession::ChatSession(ChatView& view, storage::HistoryDb db, config::SettingsWriter& settings, QObject* parent)
    : QObject(parent), m_view(view), m_db(std::move(db)), m_settings(settings) {
    m_autosave.setSingleShot(true);
    m_autosave.setInterval(kAutosaveMs);
    connect(&m_autosave, &QTimer::timeout, this, &ChatSession::save);
}

ChatSession::~ChatSession() {
    m_guard->release();
}

void ChatSession::start() {
    const std::vector<storage::ChatSessionSummary> chats = m_db.listChatSessions();
    const util::Json stored = config::loadConfig().value(u"last_chat_session_id");
    const QString lastId = stored.isString() ? stored.toString() : QString();
    std::optional<QString> startId;
    for (const storage::ChatSessionSummary& chat : chats)
        if (!lastId.isEmpty() && chat.id == lastId)
            startId = chat.id;
    if (!startId && !chats.empty())
        startId = chats.front().id;
    if (startId) {
        if (const std::optional<storage::ChatSession> chat = m_db.loadChatSession(*startId))
            apply(*chat);
    }
    // No chat yet (or the chosen one could not be read): a new one, whose areas are already empty.
    if (m_currentId.isEmpty())
        m_currentId = m_db.createChatSession().id;
    showList(m_db.listChatSessions());
}

std::vector<storage::QaPair> ChatSession::pairs() const {
    std::vector<storage::QaPair> result;
    result.reserve(m_entries.size());
    for (const QaEntry& entry : m_entries)
        result.push_back(entry.pair);
    return result;
}

std::vector<std::optional<answering::AnswerLatency>> ChatSession::latencies() const {
    std::vector<std::optional<answering::AnswerLatency>> result;
    result.reserve(m_entries.size());
    for (const QaEntry& entry : m_entries)
        result.push_back(entry.latency);
    return result;
}

QString ChatSession::currentName() const {
    return name(m_currentId).value_or(QString());
}

std::optional<QString> ChatSession::name(const QString& id) const {
    std::optional<QString> found;
    for (const storage::ChatSessionSummary& chat : m_chatList)
        if (chat.id == id)
            found = chat.name;
    return found;
}

// ---- The current chat ---------------------------------------------------------------------------------

void ChatSession::addPair(const QString& question, const QString& answer,
                          const std::optional<answering::AnswerLatency>& latency) {
    m_entries.push_back({{question, answer}, latency});
}

QStringList ChatSession::transcriptPieces() const {
    QStringList texts;
    texts.reserve(static_cast<qsizetype>(m_timedTranscript.size()));
    for (const storage::TranscriptPiece& piece : m_timedTranscript)
        texts << piece.text;
    return texts;
}

void ChatSession::addTranscriptPiece(const storage::TranscriptPiece& piece) {
    m_timedTranscript.push_back(piece);
}

void ChatSession::scheduleAutosave() {
    if (!m_closed)
        m_autosave.start();
}

void ChatSession::save() {
    // The texts are taken now; the JSON and the write happen on the worker, in order, after the
    // creation of the row when the chat is new.
    const ChatView::Content content = m_view.chatContent();
    m_worker->post([db = m_db, id = m_currentId, transcript = content.transcript.trimmed(),
                    answers = content.answers.trimmed(), context = content.context.trimmed(),
                    history = toStored(content.history), pairs = pairs(), presetId = storedPreset(content.presetId),
                    customPrompt = content.customPrompt, pieces = m_timedTranscript,
                    latency = latencyToStored(m_entries), library = m_library] {
        db.saveChatSession(id, transcript, answers, context, history, pairs, presetId, customPrompt, pieces, latency);
        if (library)
            library->chatChanged(id); // the search follows the chat as saved
    });
}

void ChatSession::saveQaHistory(const QString& question, const QString& answer, const QString& language,
                                const QString& username) {
    m_worker->post(
        [db = m_db, question, answer, language, username] { db.saveQaHistory(question, answer, language, username); });
}

void ChatSession::close() {
    if (m_closed)
        return;
    save();
    m_autosave.stop();
    m_closed = true;
}

void ChatSession::apply(const storage::ChatSession& chat) {
    m_currentId = chat.id;
    m_entries = entriesFromStored(chat);
    m_timedTranscript = chat.timedTranscript;
    m_view.showChat(chat);
    // config.json takes the chat's preset and its id in one write, now: only those keys, so a
    // settings save made before or after keeps its own.
    m_settings.saveChatChoice(chat.id, storedPreset(chat.presetId), chat.customPrompt);
    Q_EMIT chatShown(chat.id);
}

// ---- The sidebar --------------------------------------------------------------------------------------

void ChatSession::newChat() {
    if (m_closed)
        return;
    save();
    // The new chat is current from now on: its row is created ahead of any save under its id.
    m_currentId = util::uuid4();
    m_pendingSwitch.reset();
    m_entries.clear();
    m_timedTranscript.clear();
    m_view.showEmptyChat();
    m_settings.saveLastChat(m_currentId);
    m_worker->request(
        m_guard,
        [db = m_db, id = m_currentId] {
            db.createChatSession(std::nullopt, id);
            return db.listChatSessions();
        },
        [this](std::vector<storage::ChatSessionSummary> chats) {
            if (!m_closed)
                showList(std::move(chats));
        });
}

void ChatSession::switchTo(const QString& id) {
    if (m_closed || id == m_currentId || id == m_pendingSwitch)
        return;
    m_pendingSwitch = id;
    m_worker->request(
        m_guard, [db = m_db, id] { return db.loadChatSession(id); },
        [this, id](std::optional<storage::ChatSession> chat) {
            if (m_pendingSwitch == id)
                m_pendingSwitch.reset();
            if (m_closed)
                return;
            // The chat shown is stored as it is now, answers that came in while the row was read included.
            save();
            if (chat)
                apply(*chat);
        });
}

void ChatSession::rename(const QString& id, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    m_worker->request(
        m_guard,
        [db = m_db, id, trimmed, library = m_library] {
            db.renameChatSession(id, trimmed);
            if (library)
                library->chatChanged(id);
            return db.listChatSessions();
        },
        [this](std::vector<storage::ChatSessionSummary> chats) { showList(std::move(chats)); });
}

void ChatSession::requestDelete(const QString& id) {
    struct Stored {
        QString name;
        ChatView::Holdings holds;
        bool last = false;
    };
    m_worker->request(
        m_guard,
        [db = m_db, id] {
            Stored stored;
            stored.last = db.listChatSessions().size() <= 1;
            if (const std::optional<storage::ChatSession> chat = db.loadChatSession(id)) {
                stored.name = chat->name;
                stored.holds.answers = chat->sessionQaPairs.size();
                stored.holds.transcript = !chat->transcript.trimmed().isEmpty() || !chat->timedTranscript.empty();
                stored.holds.notes = !chat->context.trimmed().isEmpty();
            }
            return stored;
        },
        [this, id](Stored stored) {
            if (m_closed)
                return;
            if (stored.last) {
                m_view.showTransientStatus(QStringLiteral("Cannot delete last chat")); // before any question
                return;
            }
            ChatView::Holdings holds = stored.holds;
            if (m_currentId == id) {
                // The current chat's content may not be stored yet: what the window shows counts.
                const ChatView::Content shown = m_view.chatContent();
                holds.answers = std::max(holds.answers, m_entries.size());
                holds.transcript =
                    holds.transcript || !shown.transcript.trimmed().isEmpty() || !m_timedTranscript.empty();
                holds.notes = holds.notes || !shown.context.trimmed().isEmpty();
            }
            if (holds.empty())
                removeChat(id);
            else
                m_view.confirmChatDelete(id, stored.name, holds);
        });
}

void ChatSession::removeChat(const QString& id) {
    if (m_closed)
        return;
    struct Outcome {
        bool refused = false;
        bool wasCurrent = false;
        std::optional<storage::ChatSession> next;
        std::vector<storage::ChatSessionSummary> chats;
    };
    const bool current = id == m_currentId;
    m_worker->request(
        m_guard,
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
            if (m_closed)
                return;
            if (outcome.refused) {
                m_view.showTransientStatus(QStringLiteral("Cannot delete last chat"));
                return;
            }
            // The deleted chat's unsaved content is dropped; it is still current unless the user moved on.
            if (outcome.wasCurrent && outcome.next && m_currentId == id)
                apply(*outcome.next);
            showList(std::move(outcome.chats));
        });
}

void ChatSession::refreshList() {
    m_worker->request(
        m_guard, [db = m_db] { return db.listChatSessions(); },
        [this](std::vector<storage::ChatSessionSummary> chats) {
            if (!m_closed)
                showList(std::move(chats));
        });
}

void ChatSession::showList(std::vector<storage::ChatSessionSummary> chats) {
    m_chatList = std::move(chats);
    m_view.showChatList(m_chatList, m_currentId);
}

} // namespace lectaro::chats
