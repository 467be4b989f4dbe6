/*
 * Keeps a full-text index in one SQLite file: each file or chat has a row in sources, and its text
 * lies in rows of the FTS5 table passages, tied to it by row id arithmetic alone. Storing first
 * marks the source incomplete, then clears its old rows, inserts the new ones and last sets
 * complete to 1; searches skip hits whose source is not complete. An index has to be opened first,
 * and one that fails its checks is moved aside for an empty one, with the file paths it listed
 * kept for the caller. Failed statements leave their verdict in m_damage, which each search resets
 * and then reports.
 */
#include "core/library/LibraryIndex.h"

#include "core/library/Passages.h"
#include "core/library/QueryText.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <filesystem>

#include <sqlite3.h>

namespace lectaro::library {

namespace {

// The writer and the searches use separate connections to the same file, so a statement may find
// it locked; it waits up to five seconds before it fails.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kLeadingWords = 40;
// Searches with more matches than this list the newest first instead of ranking them all.
constexpr qint64 kRankedMatchesAtMost = 1500;

// A piece's row id: its source in the high half, its position in the low half, so a source's rows
// are one range of ids.
qint64 rowIdOf(qint64 source, qint64 ordinal) {
    // Source 3, ordinal 5 gives 3 * 4294967296 + 5 = 12884901893. The ordinal must fit in 32 bits,
    // or its upper bits would mix into the source number.
    return (source << 32) | ordinal;
}
qint64 firstRowOf(qint64 source) {
    return source << 32;
}
qint64 lastRowOf(qint64 source) {
    // For source 3 this is 17179869183, one below the first row of source 4, so neighbouring
    // ranges never overlap.
    return (source << 32) | 0xFFFFFFFFLL;
}

// The canonical path resolves links, so one file reached by two paths gets one row in sources. It
// is empty for a file that does not exist, and the absolute path then stands in.
QString fileKey(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// A file of 2048 bytes changed 1000 ms after the epoch gives "2048:1000". The content is not
// looked at, so an edit that keeps both size and time counts as no change.
QString fileStamp(const QFileInfo& info) {
    return QStringLiteral("%1:%2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
}

// A character outside the basic plane arrives as two surrogates, which say nothing about being a
// letter on their own; they count as a word so that such text is kept. A line such as "* * *"
// gives false.
bool hasWord(const QString& text) {
    for (QChar c : text)
        if (c.isLetterOrNumber() || c.isSurrogate())
            return true;
    return false;
}

// Extended result codes carry the primary code in their low byte: 267, a corrupt virtual table,
// masks to 11, which is SQLITE_CORRUPT. A busy database or a full disk is no damage.
bool isDamageCode(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Runs at every writer open, hence IF NOT EXISTS; an edited column list therefore does not reach a
// database that already has the table. WAL lets searches read while the writer commits. UNIQUE
// (kind, key) is what the ON CONFLICT in ensureSource relies on, and sources_head serves
// fileStartingLike. The kind numbers in the SQL texts are the values of SourceKind for sources and
// of PieceKind for passages, so the enums must keep theirs.
const char* const kSchema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS sources (
    id INTEGER PRIMARY KEY,
    kind INTEGER NOT NULL,
    key TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    stamp TEXT NOT NULL DEFAULT '',
    head TEXT NOT NULL DEFAULT '',
    characters INTEGER NOT NULL DEFAULT 0,
    passages INTEGER NOT NULL DEFAULT 0,
    complete INTEGER NOT NULL DEFAULT 0,
    UNIQUE (kind, key)
);
CREATE INDEX IF NOT EXISTS sources_head ON sources (head);
CREATE VIRTUAL TABLE IF NOT EXISTS passages USING fts5(
    body, place UNINDEXED, kind UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2', prefix = '3'
);
)sql";

} // namespace

// Makes both the stored head and the value it is compared with, so the two agree only while this
// stays the same. After a change here, files already indexed keep their old head, since an
// unchanged file is not read again. The cut at 5120 units leaves 128 for each of the 40 words and
// spares splitting a whole book.
QString leadingWords(const QString& text) {
    QStringList words = queryWords(text.left(8 * kLeadingWords * 16));
    if (words.size() > kLeadingWords)
        words.resize(kLeadingWords);
    return words.join(QLatin1Char(' ')).toLower();
}

ChatDocument ChatDocument::fromSession(const storage::ChatSession& session) {
    ChatDocument chat;
    chat.id = session.id;
    chat.name = session.name;
    // The name is part of the stamp so that a rename alone also makes the chat differ from what
    // the index holds.
    chat.stamp = session.updatedAt + QLatin1Char('|') + session.name;
    chat.pieces = session.timedTranscript;
    chat.pairs = session.sessionQaPairs;
    return chat;
}

// ---- opening ---------------------------------------------------------------------------------

bool LibraryIndex::openWriter(const QString& path) {
    // Set before anything can fail, because reopenFresh works from m_path. Opening, schema and
    // checks run in this order, and a failure of any of them leads to a new index.
    m_path = path;
    m_db = storage::SqliteConnection::open(path, kBusyTimeoutMs);
    if (m_db.isOpen() && prepareSchema() && healthy())
        return true;
    return reopenFresh(QStringLiteral("damaged"));
}

// Opening a missing path would create an empty database without tables, so existence is tested
// first. No schema is set up here: the writer must have opened the index before a reader can
// search it.
bool LibraryIndex::openReader(const QString& path) {
    m_path = path;
    if (!QFileInfo::exists(path))
        return false;
    m_db = storage::SqliteConnection::open(path, kBusyTimeoutMs);
    return m_db.isOpen();
}

bool LibraryIndex::prepareSchema() {
    return m_db.exec(kSchema);
}

// quick_check answers with the single row "ok" or with rows that describe problems, so the first
// row decides.
bool LibraryIndex::healthy() {
    storage::SqliteStatement check = m_db.prepare("PRAGMA quick_check");
    if (check.step() != storage::SqliteStatement::Step::Row || check.text(0) != QLatin1String("ok"))
        return false;
    // Ends the pending SELECT before the next statement writes. That INSERT is an FTS5 command and
    // stores no row, but it does need a connection that may write.
    check = {};
    // The full-text index's own structure, beyond what the page check sees.
    return m_db.exec("INSERT INTO passages(passages, rank) VALUES('integrity-check', 0)");
}

bool LibraryIndex::reopenFresh(const QString& reason) {
    (void)reason;
    // Whatever can still be read of the files list is indexed again into the new index.
    if (m_db.isOpen()) {
        // Has to come before the connection is closed. Chats are not collected: the new index
        // reports no chat stamps, which shows the caller that all of them are lacking.
        storage::SqliteStatement files = m_db.prepare("SELECT key FROM sources WHERE kind = 0");
        while (files.isValid() && files.step() == storage::SqliteStatement::Step::Row)
            m_salvaged << files.text(0);
    }
    // Closed before the file is moved, so that the connection does not keep working on the old
    // file or its side files.
    m_db = {};
    const QString aside = m_path + QStringLiteral(".damaged");
    // QFile::rename does not overwrite, so an earlier damaged copy has to go first; one copy is
    // kept at most. If the move still fails, the index is deleted to clear the path.
    QFile::remove(aside);
    if (QFileInfo::exists(m_path) && !QFile::rename(m_path, aside))
        QFile::remove(m_path);
    // The write-ahead log and its shared memory belong to the old database; left in place, they
    // could be taken for those of the new one.
    QFile::remove(m_path + QStringLiteral("-wal"));
    QFile::remove(m_path + QStringLiteral("-shm"));
    m_rebuilt = true;
    m_db = storage::SqliteConnection::open(m_path, kBusyTimeoutMs);
    if (!m_db.isOpen() || !prepareSchema()) {
        m_db = {};
        return false;
    }
    return true;
}

bool LibraryIndex::rebuild() {
    m_damage = false;
    return reopenFresh(QStringLiteral("damaged"));
}

void LibraryIndex::noteFailure() {
    // Overwrites the earlier verdict instead of adding to it, and reads the connection's last
    // error. Call it right after the failing statement, before another one replaces that code.
    m_damage = isDamageCode(m_db.lastExtendedErrorCode());
}

QStringList LibraryIndex::filesToIndex() const {
    QStringList files = m_salvaged;
    storage::SqliteConnection& db = const_cast<storage::SqliteConnection&>(m_db);
    // These rows were marked by ensureSource but never reached the final update of indexFile. A
    // path that is also among the salvaged ones is listed once.
    storage::SqliteStatement stmt = db.prepare("SELECT key FROM sources WHERE kind = 0 AND complete = 0");
    while (stmt.isValid() && stmt.step() == storage::SqliteStatement::Step::Row)
        if (!files.contains(stmt.text(0)))
            files << stmt.text(0);
    return files;
}

// ---- sources ---------------------------------------------------------------------------------

std::optional<qint64> LibraryIndex::sourceId(SourceKind kind, const QString& key) const {
    storage::SqliteConnection& db = const_cast<storage::SqliteConnection&>(m_db);
    storage::SqliteStatement stmt = db.prepare("SELECT id FROM sources WHERE kind = ?1 AND key = ?2");
    if (!stmt.bind(1, static_cast<qint64>(kind)) || !stmt.bind(2, key) ||
        stmt.step() != storage::SqliteStatement::Step::Row)
        return std::nullopt;
    return stmt.int64(0);
}

// A new source starts with complete = 0 by the column's default; a known one keeps its id, and
// with it its row range, and is set back to 0. Searches thus hide it until it is filled again. The
// old stamp stays in the row meanwhile.
qint64 LibraryIndex::ensureSource(SourceKind kind, const QString& key, const QString& title) {
    storage::SqliteStatement stmt =
        m_db.prepare("INSERT INTO sources (kind, key, title) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (kind, key) DO UPDATE SET title = excluded.title, complete = 0 RETURNING id");
    if (!stmt.bind(1, static_cast<qint64>(kind)) || !stmt.bind(2, key) || !stmt.bind(3, title) ||
        stmt.step() != storage::SqliteStatement::Step::Row) {
        noteFailure();
        return -1;
    }
    const qint64 id = stmt.int64(0);
    stmt.run();
    return id;
}

// Removes the passages but leaves the row in sources, which callers then refill or delete. A
// source without passages counts as success.
bool LibraryIndex::clearSource(qint64 id) {
    storage::SqliteStatement stmt = m_db.prepare("DELETE FROM passages WHERE rowid BETWEEN ?1 AND ?2");
    if (!stmt.bind(1, firstRowOf(id)) || !stmt.bind(2, lastRowOf(id)) || !stmt.run()) {
        noteFailure();
        return false;
    }
    return true;
}

// ---- files -----------------------------------------------------------------------------------

namespace {

// A whole file in passages' paragraphs, its sections handed to `sink` as it goes.
documents::ReadOutcome readLibraryFile(const QString& path, const documents::SectionSink& sink,
                                       const std::atomic<bool>* cancel) {
    const QFileInfo info(path);
    documents::ReadOutcome refused;
    if (info.isDir()) {
        refused.error = QStringLiteral("%1 is a folder").arg(info.fileName());
        return refused;
    }
    if (!info.exists()) {
        refused.error = QStringLiteral("%1 no longer exists").arg(info.fileName());
        return refused;
    }
    // A pipe or a device could keep the library's worker waiting for ever; only files are read.
    std::error_code error;
    // The overload with an error code does not throw; a failed query gives false and is refused
    // like a device.
    if (!std::filesystem::is_regular_file(std::filesystem::path(QFile::encodeName(path).toStdString()), error)) {
        refused.error = QStringLiteral("%1 is not a regular file").arg(info.fileName());
        return refused;
    }
    documents::ReadOptions options;
    options.layout = documents::Layout::Paragraphs;
    options.maxChars = kMaxTextPerFile;
    options.maxTextBytes = kMaxTextPerFile;
    options.maxWordXmlBytes = kMaxLibraryDocxXmlBytes;
    return documents::readFile(path, documents::formatOf(path), options, sink, cancel);
}

} // namespace

// Works in three steps: one transaction hides and empties the source, each batch is stored in a
// transaction of its own, and a last update makes the file visible. Short transactions keep the
// write lock brief during a long book, and the complete flag hides what is half done.
FileIndexed LibraryIndex::indexFile(const QString& path, const std::atomic<bool>* cancel) {
    FileIndexed result;
    const QFileInfo info(path);
    result.title = info.fileName();
    if (!m_db.isOpen()) {
        result.error = QStringLiteral("the library cannot be opened");
        return result;
    }
    const QString key = fileKey(path);
    // Taken before the reading starts. A file that changes meanwhile is stored under the older
    // stamp and so is read again the next time.
    const QString stamp = fileStamp(info);
    {
        storage::SqliteStatement known =
            m_db.prepare("SELECT stamp, complete, passages, characters FROM sources WHERE kind = 0 AND key = ?1");
        // The stamp alone is not enough: a repeated read that was interrupted still has the stamp
        // of the earlier, finished one, while its passages are partly gone.
        if (known.bind(1, key) && known.step() == storage::SqliteStatement::Step::Row && known.text(0) == stamp &&
            known.int64(1) == 1) {
            result.ok = true;
            result.unchanged = true;
            result.passages = known.int64(2);
            result.characters = known.int64(3);
            return result;
        }
    }

    qint64 id = -1;
    {
        storage::SqliteTransaction transaction(m_db);
        id = ensureSource(SourceKind::File, key, info.fileName());
        if (id < 0 || !clearSource(id) || !transaction.commit()) {
            noteFailure();
            result.error = QStringLiteral("the library could not be written");
            return result;
        }
    }

    storage::SqliteStatement insert =
        m_db.prepare("INSERT INTO passages (rowid, body, place, kind) VALUES (?1, ?2, ?3, 0)");
    // Counts stored passages across all batches, so skipped ones leave no gap, and ends as the
    // passage count written to sources.
    qint64 ordinal = 0;
    QString head;
    QString opening; // the text's start, until its leading words are known
    bool writeFailed = false;
    const documents::SectionSink sink = [&](std::vector<Section> sections) {
        // Checked once per batch: when 4096 units are there, later batches add nothing, so the
        // opening stays small however long the file is.
        if (opening.size() < 4096)
            for (const Section& section : sections)
                opening += section.text.left(4096);
        // Each batch is split by itself, so no passage reaches from one batch into the next.
        const std::vector<Passage> passages = splitPassages(sections);
        storage::SqliteTransaction transaction(m_db);
        for (const Passage& passage : passages) {
            // Ordinal 4294967296 of source 2 would become row 0 of source 3, so numbering stops
            // before the low half overflows.
            if (ordinal >= 0xFFFFFFFFLL)
                break;
            if (!hasWord(passage.text))
                continue; // nothing in it could ever be found
            // The statement is prepared once and reused; SQLite refuses new bindings on a
            // statement that has run until it is reset.
            if (!insert.reset() || !insert.bind(1, rowIdOf(id, ordinal)) || !insert.bind(2, passage.text) ||
                !insert.bind(3, passage.place) || !insert.run()) {
                // Returning false makes the reader report a failed read; this flag later tells a
                // write error from a cancel or an unreadable file.
                writeFailed = true;
                noteFailure();
                return false;
            }
            ++ordinal;
        }
        if (!transaction.commit()) {
            writeFailed = true;
            noteFailure();
            return false;
        }
        return true;
    };
    const documents::ReadOutcome read = readLibraryFile(path, sink, cancel);
    insert = {};
    if (!read.ok) {
        // A read stopped by the program's end stays marked as unfinished; the next start reads it again.
        if (cancel && cancel->load() && !writeFailed) {
            // Batches stored so far remain but stay hidden; clearSource removes them when the file
            // is read again.
            result.error = read.error;
            return result;
        }
        {
            // Passages and source row go together, so no passage is left without its source. A
            // file that was indexed before loses its old text too, as that was cleared at the
            // start. Should this fail, the row still has complete = 0 and stays hidden.
            storage::SqliteTransaction transaction(m_db);
            clearSource(id);
            storage::SqliteStatement drop = m_db.prepare("DELETE FROM sources WHERE id = ?1");
            drop.bind(1, id);
            drop.run();
            transaction.commit();
        }
        result.error = writeFailed ? QStringLiteral("the library could not be written") : read.error;
        return result;
    }
    head = leadingWords(opening);
    // Stamp, head, counts and the flag change in one statement, so a search sees either nothing of
    // the file or all of it.
    storage::SqliteStatement done =
        m_db.prepare("UPDATE sources SET complete = 1, stamp = ?2, head = ?3, characters = ?4, passages = ?5 "
                     "WHERE id = ?1");
    if (!done.bind(1, id) || !done.bind(2, stamp) || !done.bind(3, head) || !done.bind(4, read.characters) ||
        !done.bind(5, ordinal) || !done.run()) {
        noteFailure();
        result.error = QStringLiteral("the library could not be written");
        return result;
    }
    result.ok = true;
    result.truncated = read.truncated;
    result.passages = ordinal;
    result.characters = read.characters;
    return result;
}

// A file the index does not know counts as removed. The commit comes last in the chain, so it is
// reached only when both deletes succeeded.
bool LibraryIndex::removeFile(const QString& path) {
    const std::optional<qint64> id = sourceId(SourceKind::File, fileKey(path));
    if (!id)
        return true;
    storage::SqliteTransaction transaction(m_db);
    storage::SqliteStatement drop = m_db.prepare("DELETE FROM sources WHERE id = ?1");
    return clearSource(*id) && drop.bind(1, *id) && drop.run() && transaction.commit();
}

qint64 LibraryIndex::fileCharacters(const QString& path) const {
    storage::SqliteConnection& db = const_cast<storage::SqliteConnection&>(m_db);
    storage::SqliteStatement stmt =
        db.prepare("SELECT characters FROM sources WHERE kind = 0 AND key = ?1 AND complete = 1");
    if (!stmt.bind(1, fileKey(path)) || stmt.step() != storage::SqliteStatement::Step::Row)
        return 0;
    return stmt.int64(0);
}

std::optional<QString> LibraryIndex::fileStartingLike(const QString& context) const {
    const QString head = leadingWords(context);
    // A file without words has an empty head as well, and a context without words would otherwise
    // match it.
    if (head.isEmpty())
        return std::nullopt;
    storage::SqliteConnection& db = const_cast<storage::SqliteConnection&>(m_db);
    // Heads are compared whole: a context of 10 words finds a file of just those 10 words, not a
    // longer one that begins with them. Among files with equal heads, the source added last wins.
    storage::SqliteStatement stmt =
        db.prepare("SELECT key FROM sources WHERE kind = 0 AND complete = 1 AND head = ?1 ORDER BY id DESC LIMIT 1");
    if (!stmt.bind(1, head) || stmt.step() != storage::SqliteStatement::Step::Row)
        return std::nullopt;
    return stmt.text(0);
}

// ---- chats -----------------------------------------------------------------------------------

bool LibraryIndex::indexChat(const ChatDocument& chat) {
    if (!m_db.isOpen())
        return false;
    // Unlike a file, a chat is in memory already, so clearing and refilling share one transaction,
    // and no search meets a half-stored chat.
    storage::SqliteTransaction transaction(m_db);
    const qint64 id = ensureSource(SourceKind::Chat, chat.id, chat.name);
    if (id < 0 || !clearSource(id))
        return false;
    storage::SqliteStatement insert =
        m_db.prepare("INSERT INTO passages (rowid, body, place, kind) VALUES (?1, ?2, ?3, ?4)");
    qint64 ordinal = 0;
    auto add = [&](const QString& body, const QString& place, PieceKind kind) {
        // Blank pieces are skipped before a number is taken: "hello", " ", "bye" get ordinals 0
        // and 1.
        if (body.trimmed().isEmpty())
            return true;
        const bool ok = insert.reset() && insert.bind(1, rowIdOf(id, ordinal++)) && insert.bind(2, body) &&
                        insert.bind(3, place) && insert.bind(4, static_cast<qint64>(kind)) && insert.run();
        if (!ok)
            noteFailure();
        return ok;
    };
    for (const storage::TranscriptPiece& piece : chat.pieces)
        if (!add(piece.text, piece.start, PieceKind::Transcript))
            return false;
    // Question and answer share one row, so a search for all words also succeeds when some are in
    // the question and the rest in the answer.
    for (const storage::QaPair& pair : chat.pairs)
        if (!add(QStringLiteral("Q: ") + pair.question + QStringLiteral("\nA: ") + pair.answer, QString(),
                 PieceKind::Answer))
            return false;
    storage::SqliteStatement done =
        m_db.prepare("UPDATE sources SET complete = 1, stamp = ?2, passages = ?3 WHERE id = ?1");
    if (!done.bind(1, id) || !done.bind(2, chat.stamp) || !done.bind(3, ordinal) || !done.run()) {
        noteFailure();
        return false;
    }
    return transaction.commit();
}

bool LibraryIndex::removeChat(const QString& id) {
    const std::optional<qint64> source = sourceId(SourceKind::Chat, id);
    if (!source)
        return true;
    storage::SqliteTransaction transaction(m_db);
    storage::SqliteStatement drop = m_db.prepare("DELETE FROM sources WHERE id = ?1");
    return clearSource(*source) && drop.bind(1, *source) && drop.run() && transaction.commit();
}

std::map<QString, QString> LibraryIndex::chatStamps() const {
    std::map<QString, QString> stamps;
    storage::SqliteConnection& db = const_cast<storage::SqliteConnection&>(m_db);
    storage::SqliteStatement stmt = db.prepare("SELECT key, stamp FROM sources WHERE kind = 1 AND complete = 1");
    while (stmt.isValid() && stmt.step() == storage::SqliteStatement::Step::Row)
        stamps[stmt.text(0)] = stmt.text(1);
    return stamps;
}

// ---- searching -------------------------------------------------------------------------------

SearchOutcome LibraryIndex::runQuery(const QString& match, std::optional<qint64> onlySource, int limit,
                                     bool filesOnly) {
    // A text without usable words yields an empty query; the result is then no hits and no damage.
    SearchOutcome outcome;
    if (match.isEmpty() || limit <= 0 || !m_db.isOpen())
        return outcome;
    // The sources that are wholly indexed; pieces of a file still being read are left out.
    struct Source {
        SourceKind kind;
        QString key;
        QString title;
    };
    std::map<qint64, Source> sources;
    {
        storage::SqliteStatement stmt = m_db.prepare("SELECT id, kind, key, title FROM sources WHERE complete = 1");
        storage::SqliteStatement::Step step;
        while ((step = stmt.step()) == storage::SqliteStatement::Step::Row)
            sources[stmt.int64(0)] = {static_cast<SourceKind>(stmt.int64(1)), stmt.text(2), stmt.text(3)};
        if (step == storage::SqliteStatement::Step::Error) {
            noteFailure();
            outcome.damaged = m_damage;
            return outcome;
        }
    }
    // Ranking reads every match; past a few thousand of them (words found nearly everywhere) it
    // would take seconds, and the newest matches come first instead.
    bool ranked = true;
    if (!onlySource) {
        // The inner LIMIT stops the count at 1501, so its cost stays bounded however common the
        // words are. 1500 matches are still ranked, 1501 are not. A search within one source skips
        // this and is always ranked.
        storage::SqliteStatement count =
            filesOnly ? m_db.prepare("SELECT count(*) FROM (SELECT rowid FROM passages WHERE passages MATCH ?1 "
                                     "AND kind = 0 LIMIT ?2)")
                      : m_db.prepare("SELECT count(*) FROM (SELECT rowid FROM passages WHERE passages MATCH ?1 "
                                     "LIMIT ?2)");
        if (!count.bind(1, match) || !count.bind(2, kRankedMatchesAtMost + 1) ||
            count.step() != storage::SqliteStatement::Step::Row) {
            noteFailure();
            outcome.damaged = m_damage;
            return outcome;
        }
        ranked = count.int64(0) <= kRankedMatchesAtMost;
        outcome.ranked = ranked;
    }
    // Row ids grow with the source id, so descending order gives the source added last first, and
    // within it the last piece first. A source indexed again keeps its id and its place.
    const char* order = ranked ? " ORDER BY rank LIMIT ?2" : " ORDER BY rowid DESC LIMIT ?2";
    // Column 0 is the body, and the excerpt has at most 48 tokens. The two control characters must
    // stay equal to kMarkStart and kMarkEnd, by which the matched words are found in Hit::marked.
    const QByteArray columns = "SELECT rowid, place, kind, body, snippet(passages, 0, char(1), char(2), '…', 48) "
                               "FROM passages WHERE passages MATCH ?1";
    const QByteArray sql = columns +
                           (onlySource  ? QByteArray(" AND rowid BETWEEN ?3 AND ?4")
                            : filesOnly ? QByteArray(" AND kind = 0")
                                        : QByteArray()) +
                           order;
    storage::SqliteStatement stmt = m_db.prepare(sql.constData());
    if (!stmt.isValid()) {
        noteFailure();
        outcome.damaged = m_damage;
        return outcome;
    }
    // A few more than asked for, in case some belong to sources still being indexed.
    stmt.bind(1, match);
    // With a limit of 10, up to 26 rows are fetched, and the loop ends at the tenth accepted hit.
    stmt.bind(2, static_cast<qint64>(limit) + 16);
    if (onlySource) {
        stmt.bind(3, firstRowOf(*onlySource));
        stmt.bind(4, lastRowOf(*onlySource));
    }
    storage::SqliteStatement::Step step;
    while ((step = stmt.step()) == storage::SqliteStatement::Step::Row) {
        const qint64 rowid = stmt.int64(0);
        // Undoes rowIdOf: 12884901893 shifted right by 32 is source 3, and its low half is ordinal
        // 5.
        const auto source = sources.find(rowid >> 32);
        if (source == sources.end())
            continue;
        Hit hit;
        hit.source = source->second.kind;
        hit.key = source->second.key;
        hit.title = source->second.title;
        hit.place = stmt.text(1);
        hit.kind = static_cast<PieceKind>(stmt.int64(2));
        hit.ordinal = static_cast<int>(rowid & 0xFFFFFFFFLL);
        hit.text = stmt.text(3);
        hit.marked = stmt.text(4);
        outcome.hits.push_back(std::move(hit));
        if (static_cast<int>(outcome.hits.size()) >= limit)
            break;
    }
    // Hits gathered before the error are still returned. The outcome is called damaged only if the
    // error code says so, not for a lock that timed out.
    if (step == storage::SqliteStatement::Step::Error) {
        noteFailure();
        outcome.damaged = m_damage;
    }
    return outcome;
}

// For two words that no piece holds together, the second query returns pieces with either one. It
// is skipped after damage, since it would read the same index.
SearchOutcome LibraryIndex::search(const QString& text, int limit) {
    m_damage = false;
    SearchOutcome all = runQuery(ftsQuery(text, Match::All, true), std::nullopt, limit);
    if (!all.hits.empty() || all.damaged)
        return all;
    return runQuery(ftsQuery(text, Match::Any, true), std::nullopt, limit);
}

SearchOutcome LibraryIndex::bestInFiles(const QString& text, int limit) {
    m_damage = false;
    return runQuery(ftsQuery(text, Match::Any), std::nullopt, limit, true);
}

// A file that is known but not fully indexed gives no hits either, because runQuery leaves
// incomplete sources out.
SearchOutcome LibraryIndex::rankInFile(const QString& path, const QString& text, int limit) {
    m_damage = false;
    const std::optional<qint64> id = sourceId(SourceKind::File, fileKey(path));
    if (!id)
        return {};
    return runQuery(ftsQuery(text, Match::Any), id, limit);
}

} // namespace lectaro::library
