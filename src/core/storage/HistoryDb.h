#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace lectaro::storage {

// A write waits this long for a lock that another connection or process holds for a moment.
inline constexpr int kBusyTimeoutMs = 5000;

// One row of qa_history.
struct QaRecord {
    qint64 id = 0;
    QString username;
    QString question;
    QString answer;
    std::optional<QString> language; // absent when the column is NULL (rows of older versions)
    QString createdAt;
    bool operator==(const QaRecord&) const = default;
};

// One conversation message: role "system", "user" or "assistant" and its text.
struct ChatMessage {
    QString role;
    QString content;
    bool operator==(const ChatMessage&) const = default;
};

// One question/answer pair of a chat.
struct QaPair {
    QString question;
    QString answer;
    bool operator==(const QaPair&) const = default;
};

// One transcribed piece of a chat's lecture: the wall-clock time of its chunk's first block (UTC,
// in the database's timestamp form), the chunk's length in seconds (0 when unknown) and the text.
struct TranscriptPiece {
    QString start;
    double seconds = 0;
    QString text;
    bool operator==(const TranscriptPiece&) const = default;
};

// What create_chat_session hands back (also when nothing could be stored).
struct NewChatSession {
    QString id;
    QString name;
};

// A chat as listed: no content columns.
struct ChatSessionSummary {
    QString id;
    QString name;
    QString createdAt;
    QString updatedAt;
    bool operator==(const ChatSessionSummary&) const = default;
};

// Every column of one chat_sessions row; the two JSON columns parsed (unreadable JSON reads as empty).
struct ChatSession {
    QString id;
    QString name;
    QString transcript;
    QString answersText;
    QString context;
    std::vector<ChatMessage> conversationHistory;
    std::vector<QaPair> sessionQaPairs;
    QString createdAt;
    QString updatedAt;
    QString presetId;
    QString customPrompt;
    std::vector<TranscriptPiece> timedTranscript; // every piece heard in the chat, oldest first
    // The latency figures of the pairs as stored: a JSON array, one element per pair in the same
    // order (an object of figures, or null for a pair without them); "[]" for older chats.
    QByteArray qaLatency = "[]";
};

// The local history database (Q&A history and chat sessions). Every operation opens its own
// short-lived connection, prepares the schema once per process and database, commits when it
// wrote and closes the connection. No operation reports an error: each failure gives the
// operation's fixed fallback (nothing happens, empty, 0 or absent).
class HistoryDb {
public:
    // history.db in the current data folder, looked up again at every operation.
    HistoryDb() = default;
    // A database file somewhere else (tests, tools).
    explicit HistoryDb(QString path) : m_path(std::move(path)) {}

    QString path() const;

    // Inserts a row with created_at = now.
    void saveQaHistory(const QString& question, const QString& answer, const QString& language = {},
                       const QString& username = {}) const;
    // The user's rows, newest first (by id), skipping offset rows, at most limit rows.
    std::vector<QaRecord> loadQaHistory(qint64 limit = 100, qint64 offset = 0, const QString& username = {}) const;
    qint64 countQaHistory(const QString& username = {}) const;
    // Deletes every row of the user.
    void clearQaHistory(const QString& username = {}) const;

    // Stores a new chat with default content. Without a name it is "Chat " + (number of chats + 1).
    // On failure nothing is stored, but a fresh id and the name (or "Chat 1") still come back.
    // `id` empty: a new one. A caller that gives the id can use it before the row exists, as long as
    // its later writes queue behind this one.
    NewChatSession createChatSession(const std::optional<QString>& name = std::nullopt, const QString& id = {}) const;
    // Every chat, most recently updated first.
    std::vector<ChatSessionSummary> listChatSessions() const;
    std::optional<ChatSession> loadChatSession(const QString& id) const;
    // Overwrites the content columns and sets updated_at = now, in one statement; an id that no row
    // has changes nothing. The timed transcript and the latency figures (a JSON array as in
    // ChatSession::qaLatency) are written when given and left as they are otherwise.
    void saveChatSession(const QString& id, const QString& transcript = {}, const QString& answersText = {},
                         const QString& context = {}, const std::vector<ChatMessage>& conversationHistory = {},
                         const std::vector<QaPair>& sessionQaPairs = {},
                         const QString& presetId = QStringLiteral("default"), const QString& customPrompt = {},
                         const std::optional<std::vector<TranscriptPiece>>& timedTranscript = std::nullopt,
                         const std::optional<QByteArray>& qaLatency = std::nullopt) const;
    // Sets the name and updated_at = now.
    void renameChatSession(const QString& id, const QString& name) const;
    void deleteChatSession(const QString& id) const;

    // Stores a transcript with its start time in `sessions`, ended now. Nothing in the program calls it.
    void saveSession(const QString& transcript, const QString& startedAt) const;

private:
    QString m_path; // empty: the data folder's history.db
};

// Forgets that the schema was prepared, so the next operation prepares it again (tests; a data
// folder switched at run time).
void resetSchemaReady();

// The same operations on history.db in the current data folder.
void saveQaHistory(const QString& question, const QString& answer, const QString& language = {},
                   const QString& username = {});
std::vector<QaRecord> loadQaHistory(qint64 limit = 100, qint64 offset = 0, const QString& username = {});
qint64 countQaHistory(const QString& username = {});
void clearQaHistory(const QString& username = {});
NewChatSession createChatSession(const std::optional<QString>& name = std::nullopt);
std::vector<ChatSessionSummary> listChatSessions();
std::optional<ChatSession> loadChatSession(const QString& id);
void saveChatSession(const QString& id, const QString& transcript = {}, const QString& answersText = {},
                     const QString& context = {}, const std::vector<ChatMessage>& conversationHistory = {},
                     const std::vector<QaPair>& sessionQaPairs = {},
                     const QString& presetId = QStringLiteral("default"), const QString& customPrompt = {});
void renameChatSession(const QString& id, const QString& name);
void deleteChatSession(const QString& id);
void saveSession(const QString& transcript, const QString& startedAt);

} // namespace lectaro::storage
