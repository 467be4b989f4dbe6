/*
 * Exercises HistoryDb on real SQLite files in a temporary folder: schema creation and migration,
 * question history per user, chat sessions, and behaviour when the file cannot be used or is
 * locked. Tests call HistoryDb and then often look at the same file through a second raw
 * connection, to check the stored text itself or to prepare an old or damaged state. The schema is
 * prepared on the first call that needs the database, so a test that wants an older file has to
 * write it before that. Failures are not reported by the calls; they show as empty results, which
 * is why the tests read back what they wrote.
 */
#include "core/storage/HistoryDb.h"
#include "core/storage/Sqlite.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

using namespace lectaro::storage;
using lectaro::test::TempDataDir;

namespace {

// The fraction may be missing, and such texts still compare in time order: "10:00:01" sorts before
// "10:00:01.000250" because it is a prefix of it. The tests below rely on that when they compare
// times as strings.
const QRegularExpression kTimestamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$)"));
// Lower case and without braces, with the version digit 4 and a variant digit from 8 to b.
const QRegularExpression
    kUuid4(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));

// The same list serves for new and migrated files. Columns added by a migration land at the end of
// a table, so the four after updated_at have to stay last, in this order, for both to match.
const QStringList kChatColumns{"id",
                               "name",
                               "transcript",
                               "answers_text",
                               "context",
                               "conversation_history",
                               "session_qa_pairs",
                               "created_at",
                               "updated_at",
                               "preset_id",
                               "custom_prompt",
                               "timed_transcript",
                               "qa_latency"};

// A second, independent connection to the file, as another process would have.
SqliteConnection rawConnection(const QString& path) {
    return SqliteConnection::open(path, 0);
}

bool execRaw(const QString& path, const char* sql) {
    SqliteConnection db = rawConnection(path);
    return db.exec(sql);
}

// Column 0 of every row of a query with at most one text parameter.
QStringList queryColumn(const QString& path, const char* sql, const QString& parameter = {}) {
    // The connection is declared before the statement so that it is destroyed after it; SQLite
    // wants statements finalised before their connection closes.
    SqliteConnection db = rawConnection(path);
    SqliteStatement stmt = db.prepare(sql);
    // Tests for null and not for empty: the default argument binds nothing, while an empty but
    // non-null string would still be bound.
    if (!parameter.isNull())
        stmt.bind(1, parameter);
    QStringList values;
    // Any result other than a row ends the loop, an error included, so a failing query shows as
    // missing values in the comparison.
    while (stmt.step() == SqliteStatement::Step::Row)
        values << stmt.text(0);
    return values;
}

QStringList columnsOf(const QString& path, const QString& table) {
    return queryColumn(path, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
}

// This and the two helpers below keep the order of their input, so comparing their result checks
// the sorting as well as the content.
QStringList names(const std::vector<ChatSessionSummary>& chats) {
    QStringList result;
    for (const ChatSessionSummary& chat : chats)
        result << chat.name;
    return result;
}

QStringList ids(const std::vector<ChatSessionSummary>& chats) {
    QStringList result;
    for (const ChatSessionSummary& chat : chats)
        result << chat.id;
    return result;
}

QStringList questions(const std::vector<QaRecord>& records) {
    QStringList result;
    for (const QaRecord& record : records)
        result << record.question;
    return result;
}

} // namespace

// Each test works on its own file at dbPath(), which does not exist until a test or HistoryDb
// creates it.
class TestHistoryDb : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void newDatabaseHasFullSchema();
    void newChatHasDefaultContent();
    void migratesOlderDatabase_data();
    void migratesOlderDatabase();
    void qaHistoryPagesPerUser();
    void qaRecordRoundTrip();
    void newChatNameCountsExistingChats();
    void saveAndRenameMoveChatToTop();
    void chatContentRoundTrip();
    void unreadableJsonColumnsReadAsEmpty();
    void chatThatFailedToBeCreated();
    void fallbacksWhenDatabaseUnusable_data();
    void fallbacksWhenDatabaseUnusable();
    void failedSchemaIsTriedAgain();
    void waitsForAnotherWriter_data();
    void waitsForAnotherWriter();
    void defaultDatabaseFollowsDataFolder();

private:
    QString dbPath() const { return m_dir->root() + QStringLiteral("/history.db"); }
    std::unique_ptr<TempDataDir> m_dir;
};

void TestHistoryDb::init() {
    // The previous folder goes first: it puts back the variables it found, so a new folder made
    // before it went would be left unset, and the tests would write to the user's real data folder.
    m_dir.reset();
    m_dir = std::make_unique<TempDataDir>();
    // What the process remembers about prepared databases has to go along with the folder, so that
    // each test starts with the schema still to be made.
    resetSchemaReady();
}

void TestHistoryDb::newDatabaseHasFullSchema() {
    // Merely counting is enough to create the file and its tables; the comparisons below read them
    // through another connection.
    QCOMPARE(HistoryDb(dbPath()).countQaHistory(), 0);

    QCOMPARE(columnsOf(dbPath(), "chat_sessions"), kChatColumns);
    QCOMPARE(columnsOf(dbPath(), "qa_history"),
             QStringList({"id", "username", "question", "answer", "language", "created_at"}));
    QCOMPARE(columnsOf(dbPath(), "sessions"), QStringList({"id", "transcript", "started_at", "ended_at"}));
    // With the user name first and the id second, the index finds one user's rows already in id
    // order, as paging from the newest needs them.
    QCOMPARE(queryColumn(dbPath(), "SELECT name FROM pragma_index_info('qa_history_username_id') ORDER BY seqno"),
             QStringList({"username", "id"}));
}

void TestHistoryDb::newChatHasDefaultContent() {
    HistoryDb db(dbPath());
    const NewChatSession created = db.createChatSession();
    QVERIFY2(kUuid4.match(created.id).hasMatch(), qPrintable(created.id));
    QCOMPARE(created.name, "Chat 1");

    const std::optional<ChatSession> chat = db.loadChatSession(created.id);
    QVERIFY(chat);
    QCOMPARE(chat->id, created.id);
    QCOMPARE(chat->name, "Chat 1");
    QCOMPARE(chat->transcript, "");
    QCOMPARE(chat->answersText, "");
    QCOMPARE(chat->context, "");
    QVERIFY(chat->conversationHistory.empty());
    QVERIFY(chat->sessionQaPairs.empty());
    QCOMPARE(chat->presetId, "default");
    QCOMPARE(chat->customPrompt, "");
    QVERIFY2(kTimestamp.match(chat->createdAt).hasMatch(), qPrintable(chat->createdAt));
    // Equality down to the fraction means that one time is taken for both columns of a new chat.
    QCOMPARE(chat->updatedAt, chat->createdAt);
    // Looks at the stored text, because loading turns unreadable text into empty lists too and
    // would hide a difference. A NULL in either column would make the whole concatenation NULL.
    QCOMPARE(queryColumn(dbPath(), "SELECT conversation_history || session_qa_pairs FROM chat_sessions"),
             QStringList{"[][]"});
}

void TestHistoryDb::migratesOlderDatabase_data() {
    // Each row holds a script that makes an older chat table and puts one chat in it; storedPreset
    // is the preset this chat must have after the migration.
    QTest::addColumn<QByteArray>("oldChatTable");
    QTest::addColumn<QString>("storedPreset");
    // Both preset columns are absent, so the chat gets its preset from the default of the added
    // column.
    QTest::newRow("chats without preset columns")
        << QByteArray("CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                      "transcript TEXT NOT NULL DEFAULT '', answers_text TEXT NOT NULL DEFAULT '', "
                      "context TEXT NOT NULL DEFAULT '', conversation_history TEXT NOT NULL DEFAULT '[]', "
                      "session_qa_pairs TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, "
                      "updated_at TEXT NOT NULL);"
                      "INSERT INTO chat_sessions (id, name, transcript, created_at, updated_at) "
                      "VALUES ('old-chat', 'Lecture 3', 'old words', '2024-01-02T03:04:05', '2024-01-02T03:04:05');")
        << "default";
    // Here preset_id exists and holds a value, which adding the other columns must not reset to
    // the default.
    QTest::newRow("chats with preset_id only")
        << QByteArray("CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                      "transcript TEXT NOT NULL DEFAULT '', answers_text TEXT NOT NULL DEFAULT '', "
                      "context TEXT NOT NULL DEFAULT '', conversation_history TEXT NOT NULL DEFAULT '[]', "
                      "session_qa_pairs TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, "
                      "updated_at TEXT NOT NULL, preset_id TEXT NOT NULL DEFAULT 'default');"
                      "INSERT INTO chat_sessions (id, name, transcript, created_at, updated_at, preset_id) "
                      "VALUES ('old-chat', 'Lecture 3', 'old words', '2024-01-02T03:04:05', '2024-01-02T03:04:05', "
                      "'math');")
        << "math";
    // Both preset columns exist and just the last two columns have to be added.
    QTest::newRow("chats without timed transcript")
        << QByteArray("CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                      "transcript TEXT NOT NULL DEFAULT '', answers_text TEXT NOT NULL DEFAULT '', "
                      "context TEXT NOT NULL DEFAULT '', conversation_history TEXT NOT NULL DEFAULT '[]', "
                      "session_qa_pairs TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, "
                      "updated_at TEXT NOT NULL, preset_id TEXT NOT NULL DEFAULT 'default', "
                      "custom_prompt TEXT NOT NULL DEFAULT '');"
                      "INSERT INTO chat_sessions (id, name, transcript, created_at, updated_at, preset_id) "
                      "VALUES ('old-chat', 'Lecture 3', 'old words', '2024-01-02T03:04:05', '2024-01-02T03:04:05', "
                      "'law');")
        << "law";
}

void TestHistoryDb::migratesOlderDatabase() {
    QFETCH(QByteArray, oldChatTable);
    QFETCH(QString, storedPreset);
    // The history table as older versions made it: no username column.
    QVERIFY(execRaw(dbPath(), "CREATE TABLE qa_history (id INTEGER PRIMARY KEY AUTOINCREMENT, question TEXT NOT NULL, "
                              "answer TEXT NOT NULL, language TEXT, created_at TEXT NOT NULL);"
                              "INSERT INTO qa_history (question, answer, language, created_at) "
                              "VALUES ('old q1', 'old a1', NULL, '2024-01-01T10:00:00');"
                              "INSERT INTO qa_history (question, answer, language, created_at) "
                              "VALUES ('old q2', 'old a2', 'en', '2024-01-01T10:00:01.000250');"));
    QVERIFY(execRaw(dbPath(), oldChatTable.constData()));

    // The old tables must be in the file by now, as the first call on it brings the schema up to
    // date. That first call is a save with a user name, which cannot work before the username
    // column has been added.
    HistoryDb db(dbPath());
    db.saveQaHistory("new q", "new a", "de", "alice");

    // The user name comes last here and second in a new file, so code that reads this table must
    // go by column names and not by position.
    QCOMPARE(columnsOf(dbPath(), "qa_history"),
             QStringList({"id", "question", "answer", "language", "created_at", "username"}));
    QCOMPARE(columnsOf(dbPath(), "chat_sessions"), kChatColumns);
    QCOMPARE(queryColumn(dbPath(), "SELECT name FROM pragma_index_info('qa_history_username_id') ORDER BY seqno"),
             QStringList({"username", "id"}));

    // The old rows now belong to the empty user name only.
    const std::vector<QaRecord> oldRows = db.loadQaHistory(100, 0, "");
    QCOMPARE(questions(oldRows), QStringList({"old q2", "old q1"}));
    QCOMPARE(oldRows[0].username, "");
    QCOMPARE(oldRows[0].language, std::optional<QString>("en"));
    QCOMPARE(oldRows[0].createdAt, "2024-01-01T10:00:01.000250");
    // A NULL stays distinct from an empty text: it reads as no language at all, whereas a record
    // saved without a language reads as "".
    QVERIFY(!oldRows[1].language);
    QCOMPARE(questions(db.loadQaHistory(100, 0, "alice")), QStringList{"new q"});
    QCOMPARE(db.countQaHistory("alice"), 1);
    QCOMPARE(db.countQaHistory(""), 2);

    // The old chat reads with the defaults of the new columns and can be saved.
    std::optional<ChatSession> chat = db.loadChatSession("old-chat");
    QVERIFY(chat);
    QCOMPARE(chat->transcript, "old words");
    QCOMPARE(chat->presetId, storedPreset);
    QCOMPARE(chat->customPrompt, "");
    // The added latency column reads as the text of an empty JSON array.
    QCOMPARE(chat->qaLatency, QByteArray("[]"));
    QVERIFY(chat->timedTranscript.empty());
    // One time with a fraction and one without, and a text with umlauts and quotation marks, to
    // pass through the stored form and come back equal.
    const std::vector<TranscriptPiece> pieces{{"2024-01-02T03:05:00.250000", 4.5, "first words"},
                                              {"2024-01-02T03:05:07", 9.984, "Grüße \"zwei\""}};
    db.saveChatSession("old-chat", "older words", {}, {}, {}, {}, "math", {}, pieces);
    // A save that does not name the times leaves them as they are.
    db.saveChatSession("old-chat", "new words", {}, {}, {}, {}, "physics", "Be brief.");
    chat = db.loadChatSession("old-chat");
    QVERIFY(chat);
    QCOMPARE(chat->transcript, "new words");
    QCOMPARE(chat->presetId, "physics");
    QCOMPARE(chat->customPrompt, "Be brief.");
    QCOMPARE(chat->timedTranscript, pieces);

    // The latency figures are kept beside the pairs; a save without them keeps the stored ones.
    db.saveChatSession("old-chat", "new words", {}, {}, {}, {}, "physics", "Be brief.", std::nullopt,
                       QByteArray(R"([{"shown_ms": 2400.5}, null])"));
    db.saveChatSession("old-chat", "newer words", {}, {}, {}, {}, "physics", "Be brief.");
    chat = db.loadChatSession("old-chat");
    QCOMPARE(chat->transcript, "newer words");
    // Compared as raw bytes, so the text is returned as it was given, with its null entry and its
    // spacing.
    QCOMPARE(chat->qaLatency, QByteArray(R"([{"shown_ms": 2400.5}, null])"));
    QCOMPARE(chat->timedTranscript, pieces);
}

void TestHistoryDb::qaHistoryPagesPerUser() {
    HistoryDb db(dbPath());
    // Two users' rows interleaved, so a page that ignored the user or counted by id would show it.
    for (int i = 1; i <= 45; ++i) {
        // Up to i = 30 the ids alternate between the users, two per round, so in this new file
        // bob's last row has id 60 and alice's later ones run up to 75.
        db.saveQaHistory(QStringLiteral("a%1").arg(i), QStringLiteral("answer %1").arg(i), "en", "alice");
        if (i <= 30)
            db.saveQaHistory(QStringLiteral("b%1").arg(i), "answer", "en", "bob");
    }
    QCOMPARE(db.countQaHistory("alice"), 45);
    QCOMPARE(db.countQaHistory("bob"), 30);
    // Without an argument the user name is empty, and the empty name is a user like the others,
    // not a wildcard for all rows.
    QCOMPARE(db.countQaHistory(), 0);
    QVERIFY(db.loadQaHistory().empty());

    QStringList expected;
    for (int i = 25; i >= 6; --i) // the 21st to the 40th newest
        expected << QStringLiteral("a%1").arg(i);
    // The arguments are limit, offset and user. Skipping the 20 newest of alice's rows leaves out
    // a45 to a26, so the page runs from a25 down to a6.
    const std::vector<QaRecord> page = db.loadQaHistory(20, 20, "alice");
    QCOMPARE(questions(page), expected);
    for (const QaRecord& record : page)
        QCOMPARE(record.username, "alice");
    // An offset of 40 leaves five of the 45 rows, and one of 60, past the end, gives an empty page
    // and not an error.
    QCOMPARE(questions(db.loadQaHistory(20, 40, "alice")), QStringList({"a5", "a4", "a3", "a2", "a1"}));
    QVERIFY(db.loadQaHistory(20, 60, "alice").empty());
    QCOMPARE(db.loadQaHistory(100, 0, "alice").size(), 45u);

    // Clearing one user leaves the other's rows; ids are not handed out again.
    const qint64 newestId = db.loadQaHistory(1, 0, "alice").front().id;
    db.clearQaHistory("alice");
    QCOMPARE(db.countQaHistory("alice"), 0);
    QCOMPARE(db.countQaHistory("bob"), 30);
    db.saveQaHistory("again", "answer", "en", "alice");
    QVERIFY(db.loadQaHistory(1, 0, "alice").front().id > newestId);
}

void TestHistoryDb::qaRecordRoundTrip() {
    HistoryDb db(dbPath());
    // Quotation marks, a backslash and a line break would show a value pasted into SQL or escaped
    // twice, and the emoji needs two UTF-16 units, which a faulty conversion would split.
    const QString question = QStringLiteral("Что такое \"энтропия\"?\nline two \\ 😀");
    const QString answer = QStringLiteral("熵 — мера беспорядка.\n[EXAMPLE]\nΔS = Q/T");
    db.saveQaHistory(question, answer, "ru", "Ёжик");
    db.saveQaHistory("q", "a"); // language and user name left out

    const std::vector<QaRecord> rows = db.loadQaHistory(10, 0, "Ёжик");
    QCOMPARE(rows.size(), 1u);
    QCOMPARE(rows[0].question, question);
    QCOMPARE(rows[0].answer, answer);
    QCOMPARE(rows[0].language, std::optional<QString>("ru"));
    QCOMPARE(rows[0].username, "Ёжик");
    QVERIFY2(kTimestamp.match(rows[0].createdAt).hasMatch(), qPrintable(rows[0].createdAt));

    const std::vector<QaRecord> anonymous = db.loadQaHistory();
    QCOMPARE(anonymous.size(), 1u);
    QCOMPARE(anonymous[0].language, std::optional<QString>(""));
    // Equality is allowed because two saves in a row can fall on the same clock reading.
    QVERIFY(anonymous[0].createdAt >= rows[0].createdAt);
}

void TestHistoryDb::newChatNameCountsExistingChats() {
    HistoryDb db(dbPath());
    const NewChatSession first = db.createChatSession();
    const NewChatSession second = db.createChatSession();
    QCOMPARE(first.name, "Chat 1");
    QCOMPARE(second.name, "Chat 2");
    QVERIFY(first.id != second.id);

    db.deleteChatSession(first.id);
    QVERIFY(!db.loadChatSession(first.id));
    const NewChatSession third = db.createChatSession();
    // Names are therefore not unique, and a chat can be told apart only by its id.
    QCOMPARE(third.name, "Chat 2"); // one chat left, so the count gives 2 again
    QCOMPARE(names(db.listChatSessions()), QStringList({"Chat 2", "Chat 2"}));

    const NewChatSession named = db.createChatSession(QStringLiteral("Семинар"));
    QCOMPARE(named.name, "Семинар");
    QCOMPARE(db.loadChatSession(named.id)->name, "Семинар");
    // Three chats exist at this point, "Chat 2" twice and the named one, so chats with a given
    // name count towards the number too.
    QCOMPARE(db.createChatSession().name, "Chat 4");
}

void TestHistoryDb::saveAndRenameMoveChatToTop() {
    HistoryDb db(dbPath());
    const QString a = db.createChatSession().id;
    const QString b = db.createChatSession().id;
    const QString c = db.createChatSession().id;
    // The list runs from the latest update to the earliest. These chats are made within moments of
    // each other, so the order rests on the fraction in the times; whole seconds would leave them
    // tied.
    QCOMPARE(ids(db.listChatSessions()), QStringList({c, b, a}));

    db.saveChatSession(a, "transcript");
    QCOMPARE(ids(db.listChatSessions()), QStringList({a, c, b}));
    const std::optional<ChatSession> saved = db.loadChatSession(a);
    // Saving moves updatedAt but leaves createdAt, and the text comparison works because both have
    // the same layout.
    QVERIFY(saved->updatedAt > saved->createdAt);

    db.renameChatSession(b, QStringLiteral("Физика"));
    const std::vector<ChatSessionSummary> list = db.listChatSessions();
    QCOMPARE(ids(list), QStringList({b, a, c}));
    QCOMPARE(list[0].name, "Физика");
    QVERIFY(list[0].updatedAt > list[0].createdAt);
    QCOMPARE(db.loadChatSession(b)->transcript, ""); // renaming keeps the content
}

void TestHistoryDb::chatContentRoundTrip() {
    HistoryDb db(dbPath());
    const QString id = db.createChatSession().id;
    const std::vector<ChatMessage> history{
        {"system", "You answer lectures."},
        {"user", QStringLiteral("Что такое интеграл? \"quoted\" \\ back\nslash")},
        {"assistant", QStringLiteral("面积 😀 — the area under a curve.")},
    };
    // The pair with an empty question must survive as it is and not be dropped.
    const std::vector<QaPair> pairs{{QStringLiteral("Вопрос"), QStringLiteral("Ответ 😀")}, {"", "empty question"}};
    db.saveChatSession(id, QStringLiteral("транскрипт"), "Q: x\nA: y", QStringLiteral("контекст"), history, pairs,
                       "math", QStringLiteral("Отвечай кратко"));

    const std::optional<ChatSession> chat = db.loadChatSession(id);
    QVERIFY(chat);
    QCOMPARE(chat->transcript, QStringLiteral("транскрипт"));
    QCOMPARE(chat->answersText, "Q: x\nA: y");
    QCOMPARE(chat->context, QStringLiteral("контекст"));
    QVERIFY(chat->conversationHistory == history);
    QVERIFY(chat->sessionQaPairs == pairs);
    QCOMPARE(chat->presetId, "math");
    QCOMPARE(chat->customPrompt, QStringLiteral("Отвечай кратко"));

    // The columns hold the program's own JSON text: ASCII with \u escapes, ", " and ": " separators.
    db.saveChatSession(id, {}, {}, {}, {{"user", QStringLiteral("Привет 😀")}}, {{"q", QStringLiteral("é")}});
    QCOMPARE(queryColumn(dbPath(), "SELECT conversation_history FROM chat_sessions"),
             QStringList{R"([{"role": "user", "content": "\u041f\u0440\u0438\u0432\u0435\u0442 \ud83d\ude00"}])"});
    QCOMPARE(queryColumn(dbPath(), "SELECT session_qa_pairs FROM chat_sessions"), QStringList{R"([["q", "\u00e9"]])"});
    QCOMPARE(db.loadChatSession(id)->presetId, "default"); // left out: back to the default preset

    // Saving with everything left out empties the chat.
    db.saveChatSession(id);
    const std::optional<ChatSession> emptied = db.loadChatSession(id);
    QVERIFY(emptied->conversationHistory.empty());
    QVERIFY(emptied->sessionQaPairs.empty());
    QCOMPARE(queryColumn(dbPath(), "SELECT conversation_history || session_qa_pairs FROM chat_sessions"),
             QStringList{"[][]"});
}

void TestHistoryDb::unreadableJsonColumnsReadAsEmpty() {
    HistoryDb db(dbPath());
    const QString id = db.createChatSession().id;
    db.saveChatSession(id, "kept");
    // Two kinds of damage: the history is JSON cut off in the middle, and the pairs are valid JSON
    // of the wrong shape, an object where an array is expected.
    SqliteConnection raw = rawConnection(dbPath());
    SqliteStatement damage = raw.prepare("UPDATE chat_sessions SET conversation_history = '[{\"role\": \"user\"', "
                                         "session_qa_pairs = '{\"q\": \"a\"}' WHERE id = ?1");
    QVERIFY(damage.bind(1, id) && damage.run());

    // The damaged columns cost the chat only their own content; the chat itself still loads, with
    // its transcript.
    const std::optional<ChatSession> chat = db.loadChatSession(id);
    QVERIFY(chat);
    QVERIFY(chat->conversationHistory.empty());
    QVERIFY(chat->sessionQaPairs.empty());
    QCOMPARE(chat->transcript, "kept");
}

void TestHistoryDb::chatThatFailedToBeCreated() {
    HistoryDb db(dbPath());
    const QString existing = db.createChatSession().id;
    // Every insert into the chat table fails while this trigger exists; the rest of the file works.
    QVERIFY(execRaw(dbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON chat_sessions BEGIN "
                              "SELECT RAISE(ABORT, 'refused'); END"));

    // The caller still gets a well-formed id and a name and can go on working, though no row
    // stands behind them.
    const NewChatSession failed = db.createChatSession();
    QVERIFY2(kUuid4.match(failed.id).hasMatch(), qPrintable(failed.id));
    QCOMPARE(failed.name, "Chat 1"); // the fallback name, not the count's "Chat 2"
    QCOMPARE(db.createChatSession(QStringLiteral("Named")).name, "Named");
    QCOMPARE(ids(db.listChatSessions()), QStringList{existing});

    // The trigger is removed first, so an insert would succeed again. That the chat stays absent
    // after the save and the rename shows that these change existing rows and never create one.
    QVERIFY(execRaw(dbPath(), "DROP TRIGGER refuse"));
    db.saveChatSession(failed.id, "words", "answers", "context", {{"user", "q"}}, {{"q", "a"}});
    db.renameChatSession(failed.id, "Renamed");
    QVERIFY(!db.loadChatSession(failed.id));
    QCOMPARE(ids(db.listChatSessions()), QStringList{existing});
}

void TestHistoryDb::fallbacksWhenDatabaseUnusable_data() {
    // Four ways to have no usable file: SQLite cannot open the first two, the third opens but has
    // foreign content, and in the fourth the file cannot be created.
    QTest::addColumn<QString>("kind");
    QTest::newRow("path is a folder") << "folder";
    QTest::newRow("parent folder missing") << "missing";
    QTest::newRow("file is not a database") << "garbage";
    QTest::newRow("folder not writable") << "readonly";
}

void TestHistoryDb::fallbacksWhenDatabaseUnusable() {
    QFETCH(QString, kind);
    QString path = dbPath();
    const QByteArray garbage("this is not an SQLite database, just some text that must stay as it is\n");
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "missing") {
        path = m_dir->root() + "/no/such/folder/history.db";
    } else if (kind == "garbage") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    } else if (kind == "readonly") {
        // The super-user could create the file in spite of the permissions, and the test would
        // then fail for no fault of the code.
        if (geteuid() == 0)
            QSKIP("file permissions do not bind the super-user");
        const QString folder = m_dir->root() + "/locked";
        QVERIFY(QDir().mkpath(folder));
        // Read and execute rights allow the folder to be entered and listed, but no file can be
        // made in it.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        path = folder + "/history.db";
    }

    // From here on each call has to return normally: reads give empty results and writes have no
    // effect.
    HistoryDb db(path);
    db.saveQaHistory("q", "a", "en", "alice");
    QVERIFY(db.loadQaHistory(20, 0, "alice").empty());
    QCOMPARE(db.countQaHistory("alice"), 0);
    db.clearQaHistory("alice");

    const NewChatSession unnamed = db.createChatSession();
    QVERIFY(kUuid4.match(unnamed.id).hasMatch());
    QCOMPARE(unnamed.name, "Chat 1");
    const NewChatSession named = db.createChatSession(QStringLiteral("Лекция"));
    QVERIFY(kUuid4.match(named.id).hasMatch());
    // The fallback ids must differ too, as the rest of the program tells chats apart by them.
    QVERIFY(named.id != unnamed.id);
    QCOMPARE(named.name, QStringLiteral("Лекция"));

    QVERIFY(db.listChatSessions().empty());
    db.saveChatSession(unnamed.id, "t", "a", "c", {{"user", "q"}}, {{"q", "a"}});
    db.renameChatSession(unnamed.id, "x");
    QVERIFY(!db.loadChatSession(unnamed.id));
    db.deleteChatSession(unnamed.id);
    db.saveSession("transcript", "2024-01-01T00:00:00");

    if (kind == "garbage") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), garbage); // nothing was written over the foreign file
    } else if (kind == "readonly") {
        // The write permission is given back so that the temporary folder can be cleaned up.
        QFile::setPermissions(QFileInfo(path).path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

void TestHistoryDb::failedSchemaIsTriedAgain() {
    const QString folder = m_dir->root() + "/later";
    const QString path = folder + "/history.db";
    // One object is used throughout, so the test shows that neither the object nor the process
    // holds on to the first failure. The missing folder is not created by HistoryDb, which is what
    // makes that first call fail.
    HistoryDb db(path);
    db.saveQaHistory("lost", "a");
    QCOMPARE(db.countQaHistory(), 0);

    QVERIFY(QDir().mkpath(folder));
    db.saveQaHistory("kept", "a");
    // The first record is gone for good: a failed write is dropped and not kept for a later try.
    QCOMPARE(questions(db.loadQaHistory()), QStringList{"kept"});
    QCOMPARE(columnsOf(path, "chat_sessions"), kChatColumns);
}

void TestHistoryDb::waitsForAnotherWriter_data() {
    // With a prepared file just the writes meet the lock. Without one, the creation of the tables
    // meets it first and has to wait as well.
    QTest::addColumn<bool>("schemaPrepared");
    QTest::newRow("prepared database") << true;
    QTest::newRow("first use of the file") << false;
}

void TestHistoryDb::waitsForAnotherWriter() {
    using namespace std::chrono_literals;
    QFETCH(bool, schemaPrepared);
    HistoryDb db(dbPath());
    // This count creates the tables before the lock is taken.
    if (schemaPrepared)
        QCOMPARE(db.countQaHistory(), 0);

    // Another connection (as another process would) holds the write lock for a moment.
    SqliteConnection holder = rawConnection(dbPath());
    // Taken on the test's own thread before the other one exists, so the lock is certainly held
    // when the save below begins.
    QVERIFY(holder.exec("BEGIN EXCLUSIVE"));
    std::promise<void> writerStarting;
    // The thread takes over the use of the holder; the test does not touch that connection again
    // before join().
    std::thread releaser([&holder, started = writerStarting.get_future()] {
        started.wait();
        std::this_thread::sleep_for(300ms); // the other side's short piece of work
        holder.exec("COMMIT");
    });
    // The 300 ms are counted from here and not from the start of the thread, so a slow start of
    // the test cannot use them up before the save is tried.
    writerStarting.set_value();
    // This has to block until the COMMIT. A save that gave up would return just as quietly, so the
    // proof is in the rows read back below.
    db.saveQaHistory("while locked", "a", "en", "alice");
    const NewChatSession chat = db.createChatSession();
    // Has to happen before the holder goes out of scope, because the thread uses it by reference.
    releaser.join();

    QCOMPARE(questions(db.loadQaHistory(20, 0, "alice")), QStringList{"while locked"});
    QCOMPARE(ids(db.listChatSessions()), QStringList{chat.id});
}

void TestHistoryDb::defaultDatabaseFollowsDataFolder() {
    // The data folder has to exist first, since a missing parent folder makes the database
    // unusable.
    QVERIFY(QDir().mkpath(m_dir->dataDir()));
    QCOMPARE(HistoryDb().path(), m_dir->filePath("history.db"));
    // The free functions take no path and work on the default database, which the next line
    // confirms by opening that file by name.
    lectaro::storage::saveQaHistory("first folder", "a");
    QCOMPARE(HistoryDb(m_dir->filePath("history.db")).countQaHistory(), 1);

    // A data folder switched at run time gets its own prepared database.
    TempDataDir other;
    QVERIFY(QDir().mkpath(other.dataDir()));
    // The row saved above is not counted, so the path is looked up anew at each call and not kept
    // from the first one.
    QCOMPARE(lectaro::storage::countQaHistory(), 0);
    // Named "Chat 1" and listed alone, the chat went into a database whose tables were made for
    // the new folder; the existence check below rules out the fallback.
    const NewChatSession chat = lectaro::storage::createChatSession();
    QCOMPARE(chat.name, "Chat 1");
    QCOMPARE(ids(lectaro::storage::listChatSessions()), QStringList{chat.id});
    QVERIFY(QFile::exists(other.filePath("history.db")));
}

QTEST_APPLESS_MAIN(TestHistoryDb)
#include "test_history_db.moc"
