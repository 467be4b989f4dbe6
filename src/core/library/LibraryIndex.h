#pragma once

#include "core/documents/DocumentReader.h"
#include "core/storage/HistoryDb.h"
#include "core/storage/Sqlite.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <optional>
#include <vector>

namespace lectaro::library {

// At most this much text (UTF-16 units, about as many bytes of Latin text) is taken from one file;
// the rest is left out and the outcome says so.
inline constexpr qint64 kMaxTextPerFile = 50LL * 1024 * 1024;
// A Word document's word/document.xml is refused beyond this size when unpacked.
inline constexpr qint64 kMaxLibraryDocxXmlBytes = 512LL * 1024 * 1024;

// Where a piece of the library comes from.
enum class SourceKind { File = 0, Chat = 1 };
// What a piece is: a passage of a file, a transcript piece heard in a chat, or a question with
// its answer.
enum class PieceKind { Passage = 0, Transcript = 1, Answer = 2 };

// Marks around matched words in Hit::marked.
inline constexpr QChar kMarkStart = QChar(0x0001);
inline constexpr QChar kMarkEnd = QChar(0x0002);

struct Hit {
    SourceKind source = SourceKind::File;
    PieceKind kind = PieceKind::Passage;
    QString key;     // the file's path, or the chat's id
    QString title;   // the file's name, or the chat's name
    QString place;   // "page 12", a heading, or "" (files); the time a piece was heard (chats)
    int ordinal = 0; // position in its source, from 0
    QString text;    // the whole piece
    QString marked;  // an excerpt with kMarkStart/kMarkEnd around the matched words
};

// A chat as the library keeps it.
struct ChatDocument {
    QString id;
    QString name;
    QString stamp; // changes whenever the chat does (its updated_at)
    std::vector<storage::TranscriptPiece> pieces;
    std::vector<storage::QaPair> pairs;

    static ChatDocument fromSession(const storage::ChatSession& session);
};

struct FileIndexed {
    bool ok = false;
    bool unchanged = false; // already indexed as it is now; nothing was read
    bool truncated = false; // only the first part of the text went in
    QString error;          // one line for the user when !ok
    QString title;
    qint64 passages = 0;
    qint64 characters = 0;
};

struct SearchOutcome {
    std::vector<Hit> hits;
    bool damaged = false; // the index could not be read; it is being rebuilt
    bool ranked = true;   // best first; false when so many matched that the newest came first
};

// One connection to library.db, used by one thread. The writer indexes and removes; readers search.
// A database that cannot be opened, fails its checks or turns out damaged later is moved aside
// (library.db.damaged) and built anew; what it held is indexed again by the caller.
class LibraryIndex {
public:
    LibraryIndex() = default;

    // Opens (creating, checking and when needed rebuilding) the index as its writer. False only
    // when no index can be made at all (e.g. the folder is not writable).
    bool openWriter(const QString& path);
    // Opens the index for searching; false when it is missing or unreadable.
    bool openReader(const QString& path);
    bool isOpen() const { return m_db.isOpen(); }
    // The index was found damaged and built anew at open (or by rebuild()).
    bool wasRebuilt() const { return m_rebuilt; }
    // Files that were being indexed when the program stopped, and files a damaged index held.
    QStringList filesToIndex() const;
    // Moves a damaged index aside and starts an empty one (writer only).
    bool rebuild();

    // Reads a whole file and stores its passages, replacing what the index held for it. A file
    // whose size and change time are as indexed is left as it is. The passages become searchable
    // once the whole file is in; a failure leaves nothing of the file behind.
    FileIndexed indexFile(const QString& path, const std::atomic<bool>* cancel = nullptr);
    bool removeFile(const QString& path);
    // Stores a chat's transcript pieces and Q&A pairs, replacing what the index held for it.
    bool indexChat(const ChatDocument& chat);
    bool removeChat(const QString& id);
    // The chats the index holds, by id, with the stamp they were indexed with.
    std::map<QString, QString> chatStamps() const;

    // Pieces of every source that hold all words of the text (the last one also as a prefix);
    // when none does, those holding any of them. Best first, at most `limit`.
    SearchOutcome search(const QString& text, int limit);
    // Passages of the files (not chats) that hold any word of the text, best first.
    SearchOutcome bestInFiles(const QString& text, int limit);
    // Passages of one file ranked for a query (any of its words), best first.
    SearchOutcome rankInFile(const QString& path, const QString& text, int limit);
    // The indexed file whose text starts as `context` does (by words, ignoring spacing and case).
    std::optional<QString> fileStartingLike(const QString& context) const;
    // Characters indexed for a file; 0 when it is not in the index.
    qint64 fileCharacters(const QString& path) const;

    // Whether the last failed call met a damaged database.
    bool lastFailureWasDamage() const { return m_damage; }

private:
    bool prepareSchema();
    bool healthy();
    bool reopenFresh(const QString& reason);
    std::optional<qint64> sourceId(SourceKind kind, const QString& key) const;
    qint64 ensureSource(SourceKind kind, const QString& key, const QString& title);
    bool clearSource(qint64 id);
    SearchOutcome runQuery(const QString& match, std::optional<qint64> onlySource, int limit, bool filesOnly = false);
    void noteFailure();

    storage::SqliteConnection m_db;
    QString m_path;
    bool m_rebuilt = false;
    bool m_damage = false;
    QStringList m_salvaged;
};

// The words that identify a text's start: its first 40 words, lowercased, joined by spaces.
QString leadingWords(const QString& text);

} // namespace lectaro::library
