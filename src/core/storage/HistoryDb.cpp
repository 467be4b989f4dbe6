/*
 * Stores question/answer pairs, chats and transcripts in SQLite through short single-operation
 * connections. An operation first goes through connect(), which opens the file and prepares the
 * schema unless this process has already done so for that path. It then binds its values to one or
 * two statements and turns a failure into a plain fallback value. Triggers keep a per-user pair
 * count in step with qa_history, and paging relies on that count to choose the end it reads from.
 * Conversation, pair and timed-piece lists travel as JSON text in columns of the chat row. The
 * free functions at the end run the same operations on a default HistoryDb.
 */
#include "core/storage/HistoryDb.h"

#include "core/config/ConfigStore.h"
#include "core/storage/Sqlite.h"
#include "core/util/Json.h"
#include "core/util/Time.h"
#include "core/util/Uuid.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace lectaro::storage {

namespace {

using util::Json;
using util::JsonArray;
using util::JsonObject;

// --- schema ---------------------------------------------------------------------------------

constexpr const char* kCreateQaHistory = "CREATE TABLE IF NOT EXISTS qa_history ("
                                         "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "username TEXT NOT NULL DEFAULT '', "
                                         "question TEXT NOT NULL, "
                                         "answer TEXT NOT NULL, "
                                         "language TEXT, "
                                         "created_at TEXT NOT NULL)";

// SQLite accepts a new NOT NULL column only with a non-NULL default, so rows from before the
// column get the empty username. That is also the default user of the history calls.
constexpr const char* kAddUsername = "ALTER TABLE qa_history ADD COLUMN username TEXT NOT NULL DEFAULT ''";

constexpr const char* kCreateSessions = "CREATE TABLE IF NOT EXISTS sessions ("
                                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "transcript TEXT, "
                                        "started_at TEXT NOT NULL, "
                                        "ended_at TEXT)";

// The defaults let createChatSession insert just an id, a name and the two times. The '[]' values
// parse to empty lists. Columns added later are not listed here: a new database gets them through
// the same ALTER statements as an old one.
constexpr const char* kCreateChatSessions = "CREATE TABLE IF NOT EXISTS chat_sessions ("
                                            "id TEXT PRIMARY KEY, "
                                            "name TEXT NOT NULL, "
                                            "transcript TEXT NOT NULL DEFAULT '', "
                                            "answers_text TEXT NOT NULL DEFAULT '', "
                                            "context TEXT NOT NULL DEFAULT '', "
                                            "conversation_history TEXT NOT NULL DEFAULT '[]', "
                                            "session_qa_pairs TEXT NOT NULL DEFAULT '[]', "
                                            "created_at TEXT NOT NULL, "
                                            "updated_at TEXT NOT NULL)";

// Existing chats take the value 'default', the same preset that saveChatSession uses when its
// caller names none.
constexpr const char* kAddPresetId = "ALTER TABLE chat_sessions ADD COLUMN preset_id TEXT NOT NULL DEFAULT 'default'";
constexpr const char* kAddCustomPrompt = "ALTER TABLE chat_sessions ADD COLUMN custom_prompt TEXT NOT NULL DEFAULT ''";
// The per-answer latency figures, kept beside the pairs.
constexpr const char* kAddQaLatency = "ALTER TABLE chat_sessions ADD COLUMN qa_latency TEXT NOT NULL DEFAULT '[]'";

// Each transcribed piece with the time it was heard, for the exports with times.
constexpr const char* kAddTimedTranscript =
    "ALTER TABLE chat_sessions ADD COLUMN timed_transcript TEXT NOT NULL DEFAULT '[]'";

// The history window reads one user's page of 20 newest rows at a time; with this index that
// is a short backwards walk instead of a scan of every user's rows.
constexpr const char* kCreateQaUserIndex =
    "CREATE INDEX IF NOT EXISTS qa_history_username_id ON qa_history (username, id)";

// Every user's number of pairs, kept by triggers, so that the history window's count and its late
// pages need no walk over thousands of index entries. Filled from the rows when it is first made.
constexpr const char* kCreateQaCounts = "CREATE TABLE qa_history_counts ("
                                        "username TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID";
// Counts the pairs that were stored before the triggers existed. It may run only on an empty
// table, since a second run would collide with the usernames already there.
constexpr const char* kFillQaCounts =
    "INSERT INTO qa_history_counts (username, n) SELECT username, COUNT(*) FROM qa_history GROUP BY username";
// The insert trigger starts a user at 1 or adds 1 to the existing count. Deleting lowers the count
// but keeps the row, so a cleared user stands at 0 and counts up from there. A changed username
// moves one pair from the old user to the new; if both names are equal, the -1 and +1 cancel out.
constexpr const char* kQaCountTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS qa_history_counts_insert AFTER INSERT ON qa_history BEGIN "
    "INSERT INTO qa_history_counts (username, n) VALUES (NEW.username, 1) "
    "ON CONFLICT (username) DO UPDATE SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS qa_history_counts_delete AFTER DELETE ON qa_history BEGIN "
    "UPDATE qa_history_counts SET n = n - 1 WHERE username = OLD.username; END",
    "CREATE TRIGGER IF NOT EXISTS qa_history_counts_update AFTER UPDATE OF username ON qa_history BEGIN "
    "UPDATE qa_history_counts SET n = n - 1 WHERE username = OLD.username; "
    "INSERT INTO qa_history_counts (username, n) VALUES (NEW.username, 1) "
    "ON CONFLICT (username) DO UPDATE SET n = n + 1; END",
};

// Creates and fills the counts table when the database has none yet, and its triggers.
bool ensureQaCounts(SqliteConnection& db) {
    // Asked separately instead of using IF NOT EXISTS, because the answer also decides whether the
    // fill has to run.
    SqliteStatement exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
                                        "'qa_history_counts'");
    const SqliteStatement::Step step = exists.step();
    if (step == SqliteStatement::Step::Error)
        return false;
    // Done without a row means that the table is missing. An existing table is taken as current
    // and is not counted again.
    if (step == SqliteStatement::Step::Done && !(db.exec(kCreateQaCounts) && db.exec(kFillQaCounts)))
        return false;
    // The triggers come after the fill and within the caller's transaction, so no pair can be
    // stored between the two and be missed or counted twice.
    for (const char* trigger : kQaCountTriggers) {
        if (!db.exec(trigger))
            return false;
    }
    return true;
}

// The user's number of pairs from the counts table; absent when it cannot be read.
std::optional<qint64> qaCount(SqliteConnection& db, const QString& username) {
    // Username is the primary key, so there is at most one row and a single step is enough.
    SqliteStatement stmt = db.prepare("SELECT n FROM qa_history_counts WHERE username = ?1");
    if (!stmt.bind(1, username))
        return std::nullopt;
    switch (stmt.step()) {
    case SqliteStatement::Step::Row:
        return stmt.int64(0);
    // A user without a row has never had a pair counted, which is a real 0. It is kept apart from
    // a failed read, which gives no value.
    case SqliteStatement::Step::Done:
        return 0;
    case SqliteStatement::Step::Error:
        break;
    }
    return std::nullopt;
}

// Whether the table has the column; absent when the question could not be asked.
std::optional<bool> hasColumn(SqliteConnection& db, const QString& table, const QString& column) {
    SqliteStatement stmt = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!stmt.bind(1, table) || !stmt.bind(2, column))
        return std::nullopt;
    switch (stmt.step()) {
    case SqliteStatement::Step::Row:
        return true;
    case SqliteStatement::Step::Done:
        return false;
    case SqliteStatement::Step::Error:
        break;
    }
    return std::nullopt;
}

// Adds the column with the given statement when the table lacks it.
bool ensureColumn(SqliteConnection& db, const QString& table, const QString& column, const char* addSql) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the
    // check has to come first. If the check itself fails, nothing is altered and the whole
    // preparation fails.
    const std::optional<bool> present = hasColumn(db, table, column);
    if (!present)
        return false;
    return *present || db.exec(addSql);
}

// Creates the tables, brings older databases up to date and adds the index, in one transaction:
// either all of it lands or none, and two processes never migrate the same file at once.
bool prepareSchema(SqliteConnection& db) {
    // The checks and the changes share this transaction. A process that had to wait for another
    // one's migration then finds the tables and columns present and adds nothing.
    SqliteTransaction transaction(db);
    if (!transaction.isActive())
        return false;
    const QString qaHistory = QStringLiteral("qa_history");
    const QString chatSessions = QStringLiteral("chat_sessions");
    // The order matters: each table must exist before its columns are checked, and username must
    // exist before the index and the counts, which both use it. The && chain stops at the first
    // failure.
    const bool ok = db.exec(kCreateQaHistory) &&
                    ensureColumn(db, qaHistory, QStringLiteral("username"), kAddUsername) && db.exec(kCreateSessions) &&
                    db.exec(kCreateChatSessions) &&
                    ensureColumn(db, chatSessions, QStringLiteral("preset_id"), kAddPresetId) &&
                    // Checked on its own so that a table that gained only preset_id is completed too.
                    ensureColumn(db, chatSessions, QStringLiteral("custom_prompt"), kAddCustomPrompt) &&
                    ensureColumn(db, chatSessions, QStringLiteral("timed_transcript"), kAddTimedTranscript) &&
                    ensureColumn(db, chatSessions, QStringLiteral("qa_latency"), kAddQaLatency) &&
                    db.exec(kCreateQaUserIndex) && ensureQaCounts(db);
    // After a failed step the commit is not reached, so a half-built schema is not kept and the
    // next operation tries again.
    return ok && transaction.commit();
}

// Process-wide: set once the schema has been prepared, together with the file it was prepared
// for, so that a database elsewhere (another data folder, a test's file) is prepared as well.
std::atomic<bool> g_schemaReady{false};
// The atomic flag answers the not-ready case without a lock. The path is a QString shared between
// threads, so it needs the mutex for both reading and writing.
std::mutex g_readyPathMutex;
QString g_readyPath; // guarded by g_readyPathMutex

// Only the last prepared path is remembered. Using file A, then B, then A again prepares the
// schema three times; the repeats find everything in place and change nothing.
bool schemaReadyFor(const QString& path) {
    if (!g_schemaReady.load())
        return false;
    std::lock_guard lock(g_readyPathMutex);
    return g_readyPath == path;
}

// The path is stored before the flag is raised, so a thread that sees the flag during the first
// preparation does not compare against a path that is still empty.
void markSchemaReady(const QString& path) {
    {
        std::lock_guard lock(g_readyPathMutex);
        g_readyPath = path;
    }
    g_schemaReady.store(true);
}

// Opens a connection for one operation with the schema ready; a closed connection on failure.
SqliteConnection connect(const QString& path) {
    // The timeout lets a statement wait for another connection's lock instead of failing at once,
    // which matters because operations on different threads each have their own connection.
    SqliteConnection db = SqliteConnection::open(path, kBusyTimeoutMs);
    if (!db.isOpen())
        return {};
    // Two threads may both get here before either has marked the path. Both then run the
    // preparation, one after the other, and the second finds nothing to add.
    if (!schemaReadyFor(path)) {
        if (!prepareSchema(db))
            return {};
        // Marked only after the commit, so a failed preparation is retried by the next operation.
        markSchemaReady(path);
    }
    return db;
}

// --- JSON columns ---------------------------------------------------------------------------

QString historyToJson(const std::vector<ChatMessage>& history) {
    // Gives a list of objects such as [{"role": "user", "content": "Hi"}]. The keys must stay the
    // ones historyFromJson reads, or stored chats would lose their messages.
    JsonArray array;
    array.reserve(history.size());
    for (const ChatMessage& message : history)
        array.emplace_back(
            JsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.content}});
    return Json(std::move(array)).dumpString();
}

// A pair is stored by position and not by key: one pair becomes [["What is X?", "It is Y."]].
// Swapping the order here would swap questions and answers in chats already stored.
QString pairsToJson(const std::vector<QaPair>& pairs) {
    JsonArray array;
    array.reserve(pairs.size());
    for (const QaPair& pair : pairs)
        array.emplace_back(JsonArray{pair.question, pair.answer});
    return Json(std::move(array)).dumpString();
}

// Keeps the order of the pieces; the start time goes in as the text it already is and the length
// as a number.
QString piecesToJson(const std::vector<TranscriptPiece>& pieces) {
    JsonArray array;
    array.reserve(pieces.size());
    for (const TranscriptPiece& piece : pieces)
        array.emplace_back(JsonObject{{QStringLiteral("start"), piece.start},
                                      {QStringLiteral("seconds"), piece.seconds},
                                      {QStringLiteral("text"), piece.text}});
    return Json(std::move(array)).dumpString();
}

// The reverse of piecesToJson. Text that is not a JSON array gives no pieces, and an element
// counts only if it is an object whose text is a string, so damaged entries drop out without
// losing the rest.
std::vector<TranscriptPiece> piecesFromJson(const QByteArray& text) {
    std::vector<TranscriptPiece> pieces;
    const std::optional<Json> parsed = Json::parse(text);
    if (!parsed || !parsed->isArray())
        return pieces;
    for (const Json& element : parsed->array()) {
        if (element.isObject() && element[u"text"].isString())
            pieces.push_back(
                {element[u"start"].toString(), element[u"seconds"].toDouble(), element[u"text"].toString()});
    }
    return pieces;
}

// Text that is not a JSON array reads as an empty sequence; elements of the wrong shape are skipped.
std::vector<ChatMessage> historyFromJson(const QByteArray& text) {
    std::vector<ChatMessage> history;
    const std::optional<Json> parsed = Json::parse(text);
    if (!parsed || !parsed->isArray())
        return history;
    for (const Json& element : parsed->array()) {
        // Only the object shape is required here; role and content are not checked against known
        // values.
        if (element.isObject())
            history.push_back({element[u"role"].toString(), element[u"content"].toString()});
    }
    return history;
}

std::vector<QaPair> pairsFromJson(const QByteArray& text) {
    std::vector<QaPair> pairs;
    const std::optional<Json> parsed = Json::parse(text);
    if (!parsed || !parsed->isArray())
        return pairs;
    for (const Json& element : parsed->array()) {
        // Both positions are read below, so a shorter element such as ["What is X?"] is skipped.
        // Anything after the second position is ignored.
        if (element.isArray() && element.array().size() >= 2)
            pairs.push_back({element.array()[0].toString(), element.array()[1].toString()});
    }
    return pairs;
}

// With 3 chats stored the next is "Chat 4". The number comes from how many chats there are now, so
// after a deletion a name can occur again; chats are told apart by id, not by name.
QString chatName(qint64 existingChats) {
    return QStringLiteral("Chat %1").arg(existingChats + 1);
}

} // namespace

// The flag is lowered first, which alone makes schemaReadyFor answer no. Clearing the path then
// removes the old match.
void resetSchemaReady() {
    g_schemaReady.store(false);
    std::lock_guard lock(g_readyPathMutex);
    g_readyPath.clear();
}

// An empty m_path is resolved on each call and not remembered, so one HistoryDb follows the data
// folder when it changes.
QString HistoryDb::path() const {
    return m_path.isEmpty() ? config::historyDbPath() : m_path;
}

// --- qa_history -----------------------------------------------------------------------------

void HistoryDb::saveQaHistory(const QString& question, const QString& answer, const QString& language,
                              const QString& username) const {
    SqliteConnection db = connect(path());
    // The insert trigger raises the user's count within this same statement, so the row and its
    // count are stored together or not at all.
    SqliteStatement stmt = db.prepare("INSERT INTO qa_history (username, question, answer, language, created_at) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (stmt.bind(1, username) && stmt.bind(2, question) && stmt.bind(3, answer) && stmt.bind(4, language) &&
        stmt.bind(5, util::utcNowIso()))
        stmt.run();
}

std::vector<QaRecord> HistoryDb::loadQaHistory(qint64 limit, qint64 offset, const QString& username) const {
    SqliteConnection db = connect(path());
    // One read transaction: the count and the rows are of the same moment.
    if (!db.exec("BEGIN"))
        return {};
    // A page in the older half of the user's rows is read from the oldest end, so its cost does not
    // grow with the offset: the last page of 20,000 rows is as quick as the first.
    bool fromOldest = false;
    qint64 rowLimit = limit;
    qint64 rowOffset = offset;
    // The first page needs no count, since it already starts at the newest row. A negative limit
    // means no limit to SQLite, so it has no page end to calculate from and is also read from the
    // newest side.
    if (limit >= 0 && offset > 0) {
        const std::optional<qint64> total = qaCount(db, username);
        if (!total)
            return {};
        // A page that starts past the last row is empty, and returning here keeps the calculation
        // below to pages that hold at least one row.
        if (offset >= *total)
            return {};
        // With 100 rows and a limit of 20, offset 20 ends at 40 and is read from the newest row;
        // offset 40 ends at 60, past 50, and is read from the oldest.
        if (offset + limit > *total / 2) {
            fromOldest = true;
            // Of 45 rows with a limit of 20, offset 20 skips the 5 oldest and takes 20. Offset 40
            // has only 5 rows left, so the limit shrinks to 5 and the skip, -15, is raised to 0.
            // Without the smaller limit that last page would repeat 15 rows of the page before it.
            rowLimit = std::min(limit, *total - offset);
            rowOffset = std::max<qint64>(0, *total - offset - limit);
        }
    }
    // Both directions walk the (username, id) index, so neither needs a sort. The two texts must
    // select the same columns in the same order, because one loop reads them both.
    SqliteStatement stmt =
        db.prepare(fromOldest ? "SELECT id, username, question, answer, language, created_at "
                                "FROM qa_history WHERE username = ?1 ORDER BY id ASC LIMIT ?2 OFFSET ?3"
                              : "SELECT id, username, question, answer, language, created_at "
                                "FROM qa_history WHERE username = ?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    if (!stmt.bind(1, username) || !stmt.bind(2, rowLimit) || !stmt.bind(3, rowOffset))
        return {};
    std::vector<QaRecord> records;
    SqliteStatement::Step step;
    while ((step = stmt.step()) == SqliteStatement::Step::Row)
        records.push_back(
            {stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.optionalText(4), stmt.text(5)});
    // The loop also ends on an error. The rows read so far are then dropped, so a caller does not
    // take part of a page for a whole one.
    if (step != SqliteStatement::Step::Done)
        return {};
    // Rows read from the oldest end arrive in ascending id order; turning them round gives the
    // newest-first order of the other branch.
    if (fromOldest)
        std::reverse(records.begin(), records.end());
    return records;
}

qint64 HistoryDb::countQaHistory(const QString& username) const {
    SqliteConnection db = connect(path());
    if (!db.isOpen())
        return 0;
    // An unreadable count becomes 0 here, so the caller cannot tell it from a user without pairs.
    return qaCount(db, username).value_or(0);
}

void HistoryDb::clearQaHistory(const QString& username) const {
    SqliteConnection db = connect(path());
    // The delete trigger runs for each removed row and brings the user's count down to 0 in the
    // same statement.
    SqliteStatement stmt = db.prepare("DELETE FROM qa_history WHERE username = ?1");
    if (stmt.bind(1, username))
        stmt.run();
}

// --- chat_sessions --------------------------------------------------------------------------

NewChatSession HistoryDb::createChatSession(const std::optional<QString>& name, const QString& id) const {
    // Holds the fallback answer from the start, so each early return below hands back a usable id
    // and name. A name that is given but empty is still a name and is stored as it is.
    NewChatSession chat{id.isEmpty() ? util::uuid4() : id, name.value_or(QStringLiteral("Chat 1"))};
    SqliteConnection db = connect(path());
    // Count and insert in one transaction, so the number matches what was there.
    SqliteTransaction transaction(db);
    if (!transaction.isActive())
        return chat;
    // Kept apart from chat.name until the commit. If the insert fails with 3 chats present, the
    // caller gets "Chat 1" and not "Chat 4", a number that was never stored.
    QString chatNameToStore = chat.name;
    if (!name) {
        SqliteStatement count = db.prepare("SELECT COUNT(*) FROM chat_sessions");
        if (count.step() != SqliteStatement::Step::Row)
            return chat;
        chatNameToStore = chatName(count.int64(0));
    }
    // Parameter ?3 is used twice, so a new chat has exactly equal creation and update times. An id
    // that already exists breaks the primary key, and the insert fails without touching the
    // existing chat.
    SqliteStatement insert =
        db.prepare("INSERT INTO chat_sessions (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
    if (!insert.bind(1, chat.id) || !insert.bind(2, chatNameToStore) || !insert.bind(3, util::utcNowIso()) ||
        !insert.run() || !transaction.commit())
        return chat;
    chat.name = chatNameToStore;
    return chat;
}

// The times are TEXT, so this is a string sort. It follows time only while all writers use the
// same timestamp form, here util::utcNowIso().
std::vector<ChatSessionSummary> HistoryDb::listChatSessions() const {
    SqliteConnection db = connect(path());
    SqliteStatement stmt =
        db.prepare("SELECT id, name, created_at, updated_at FROM chat_sessions ORDER BY updated_at DESC");
    std::vector<ChatSessionSummary> chats;
    SqliteStatement::Step step;
    while ((step = stmt.step()) == SqliteStatement::Step::Row)
        chats.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3)});
    if (step != SqliteStatement::Step::Done)
        return {};
    return chats;
}

std::optional<ChatSession> HistoryDb::loadChatSession(const QString& id) const {
    SqliteConnection db = connect(path());
    SqliteStatement stmt = db.prepare("SELECT id, name, transcript, answers_text, context, conversation_history, "
                                      "session_qa_pairs, created_at, updated_at, preset_id, custom_prompt, "
                                      "timed_transcript, qa_latency FROM chat_sessions WHERE id = ?1");
    // A missing chat and a failed read both come back as absent.
    if (!stmt.bind(1, id) || stmt.step() != SqliteStatement::Step::Row)
        return std::nullopt;
    ChatSession chat;
    // The numbers are positions in the SELECT list above, counted from 0. A new column is best put
    // at its end, since inserting one in the middle shifts those after it.
    chat.id = stmt.text(0);
    chat.name = stmt.text(1);
    chat.transcript = stmt.text(2);
    chat.answersText = stmt.text(3);
    chat.context = stmt.text(4);
    chat.conversationHistory = historyFromJson(stmt.bytes(5));
    chat.sessionQaPairs = pairsFromJson(stmt.bytes(6));
    chat.createdAt = stmt.text(7);
    chat.updatedAt = stmt.text(8);
    chat.presetId = stmt.text(9);
    chat.customPrompt = stmt.text(10);
    chat.timedTranscript = piecesFromJson(stmt.bytes(11));
    // Passed on as raw bytes without parsing, unlike the three JSON lists above, so damaged
    // figures do reach the caller.
    chat.qaLatency = stmt.bytes(12);
    return chat;
}

// The other content columns are always replaced: a call that leaves out the transcript stores its
// empty default over the old text. The name and the creation time are not touched.
void HistoryDb::saveChatSession(const QString& id, const QString& transcript, const QString& answersText,
                                const QString& context, const std::vector<ChatMessage>& conversationHistory,
                                const std::vector<QaPair>& sessionQaPairs, const QString& presetId,
                                const QString& customPrompt,
                                const std::optional<std::vector<TranscriptPiece>>& timedTranscript,
                                const std::optional<QByteArray>& qaLatency) const {
    SqliteConnection db = connect(path());
    // Without times or figures ?10 or ?11 is NULL and the stored ones stay.
    SqliteStatement stmt = db.prepare("UPDATE chat_sessions SET transcript = ?1, answers_text = ?2, context = ?3, "
                                      "conversation_history = ?4, session_qa_pairs = ?5, preset_id = ?6, "
                                      "custom_prompt = ?7, updated_at = ?8, "
                                      "timed_transcript = COALESCE(?10, timed_transcript), "
                                      "qa_latency = COALESCE(?11, qa_latency) WHERE id = ?9");
    // A given but empty list is not the same as none: it is stored as "[]" and replaces the old
    // pieces, while an absent one binds NULL and keeps them.
    const bool timesBound = timedTranscript ? stmt.bind(10, piecesToJson(*timedTranscript)) : stmt.bindNull(10);
    const bool latencyBound = qaLatency ? stmt.bind(11, QString::fromUtf8(*qaLatency)) : stmt.bindNull(11);
    // The statement runs only if all eleven values were bound. An unbound parameter counts as NULL
    // in SQLite, which the NOT NULL columns would refuse and the id would never match.
    if (timesBound && latencyBound && stmt.bind(1, transcript) && stmt.bind(2, answersText) && stmt.bind(3, context) &&
        stmt.bind(4, historyToJson(conversationHistory)) && stmt.bind(5, pairsToJson(sessionQaPairs)) &&
        stmt.bind(6, presetId) && stmt.bind(7, customPrompt) && stmt.bind(8, util::utcNowIso()) && stmt.bind(9, id))
        stmt.run();
}

void HistoryDb::renameChatSession(const QString& id, const QString& name) const {
    SqliteConnection db = connect(path());
    // The new update time also moves a renamed chat to the front of listChatSessions.
    SqliteStatement stmt = db.prepare("UPDATE chat_sessions SET name = ?1, updated_at = ?2 WHERE id = ?3");
    if (stmt.bind(1, name) && stmt.bind(2, util::utcNowIso()) && stmt.bind(3, id))
        stmt.run();
}

// A chat's messages, pairs and pieces are all in its one row, so nothing else has to be deleted.
// Rows in qa_history have no link to a chat and stay.
void HistoryDb::deleteChatSession(const QString& id) const {
    SqliteConnection db = connect(path());
    SqliteStatement stmt = db.prepare("DELETE FROM chat_sessions WHERE id = ?1");
    if (stmt.bind(1, id))
        stmt.run();
}

// --- sessions -------------------------------------------------------------------------------

void HistoryDb::saveSession(const QString& transcript, const QString& startedAt) const {
    SqliteConnection db = connect(path());
    // The start time is stored just as the caller gives it, while the end is the moment of this
    // call.
    SqliteStatement stmt = db.prepare("INSERT INTO sessions (transcript, started_at, ended_at) VALUES (?1, ?2, ?3)");
    if (stmt.bind(1, transcript) && stmt.bind(2, startedAt) && stmt.bind(3, util::utcNowIso()))
        stmt.run();
}

// --- the data folder's database -------------------------------------------------------------

void saveQaHistory(const QString& question, const QString& answer, const QString& language, const QString& username) {
    // The temporary HistoryDb has an empty path, so the data folder is looked up anew for this
    // call. The wrappers below work the same way and keep no state between calls.
    HistoryDb().saveQaHistory(question, answer, language, username);
}

std::vector<QaRecord> loadQaHistory(qint64 limit, qint64 offset, const QString& username) {
    return HistoryDb().loadQaHistory(limit, offset, username);
}

qint64 countQaHistory(const QString& username) {
    return HistoryDb().countQaHistory(username);
}

void clearQaHistory(const QString& username) {
    HistoryDb().clearQaHistory(username);
}

// Takes no id, so the chat always gets a newly made one.
NewChatSession createChatSession(const std::optional<QString>& name) {
    return HistoryDb().createChatSession(name);
}

std::vector<ChatSessionSummary> listChatSessions() {
    return HistoryDb().listChatSessions();
}

std::optional<ChatSession> loadChatSession(const QString& id) {
    return HistoryDb().loadChatSession(id);
}

// Has no parameters for timed pieces or latency figures, so a save through here leaves the stored
// ones as they are.
void saveChatSession(const QString& id, const QString& transcript, const QString& answersText, const QString& context,
                     const std::vector<ChatMessage>& conversationHistory, const std::vector<QaPair>& sessionQaPairs,
                     const QString& presetId, const QString& customPrompt) {
    HistoryDb().saveChatSession(id, transcript, answersText, context, conversationHistory, sessionQaPairs, presetId,
                                customPrompt);
}

void renameChatSession(const QString& id, const QString& name) {
    HistoryDb().renameChatSession(id, name);
}

void deleteChatSession(const QString& id) {
    HistoryDb().deleteChatSession(id);
}

void saveSession(const QString& transcript, const QString& startedAt) {
    HistoryDb().saveSession(transcript, startedAt);
}

} // namespace lectaro::storage
