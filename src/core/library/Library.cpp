/*
 * Keeps a search index of files and chats up to date and answers searches on it, with one worker
 * for changes and another for searches. Each worker has its own LibraryIndex, touched just by jobs
 * posted to that worker, so a long indexing job does not hold the searches' connection. The two
 * meet in m_generation: the writer raises it when the index file is replaced, and the reader
 * reopens when it sees a new number. A search or an added file that meets damage leads to a
 * rebuild, posted to the writer.
 */
#include "core/library/Library.h"

#include "core/util/PostToUi.h"

#include <QPointer>

#include <set>

namespace lectaro::library {

struct Library::Writer {
    LibraryIndex index;
};

struct Library::Reader {
    // The generation this connection was opened under.
    LibraryIndex index;
    int generation = -1;
};

Library::Library(QString dbPath, std::optional<storage::HistoryDb> chats)
    : m_path(std::move(dbPath)), m_chats(std::move(chats)), m_writerState(std::make_shared<Writer>()),
      m_readerState(std::make_shared<Reader>()), m_reader(std::make_unique<storage::StorageWorker>()),
      m_writer(std::make_unique<storage::StorageWorker>()) {
    // Posted first because the later writer jobs use the index without opening it. Opening here
    // also keeps the constructor from waiting for the index.
    m_writer->post([this] {
        Writer& writer = *m_writerState;
        writer.index.openWriter(m_path);
        if (writer.index.wasRebuilt()) {
            m_rebuilt = true;
            ++m_generation;
        }
        // Files left half-read by the last run, or held by an index that had to be rebuilt.
        for (const QString& path : writer.index.filesToIndex()) {
            if (m_stop->load())
                return;
            writer.index.indexFile(path, m_stop.get());
        }
        if (m_chats)
            syncChats(writer, *m_chats, *m_stop);
    });
}

Library::~Library() {
    // Set before the workers end, so that a long indexing job can give up early instead of holding
    // up the close.
    m_stop->store(true);
    // Searches may hand a rebuild to the writer, so they end first.
    m_reader.reset();
    m_writer.reset();
}

// Compares the stamps in the index with the stored chats. With A and B indexed, and A unchanged
// and C new in the store, A is skipped, C is indexed, and B, left over in the map, is removed.
void Library::syncChats(Writer& writer, const storage::HistoryDb& chats, const std::atomic<bool>& stop) {
    std::map<QString, QString> indexed = writer.index.chatStamps();
    for (const storage::ChatSessionSummary& summary : chats.listChatSessions()) {
        // Has to return, not break: chats not yet visited are still in the map, and the loop at
        // the end would remove them from the index.
        if (stop.load())
            return;
        const auto known = indexed.find(summary.id);
        // The name is part of the stamp, so a changed name alone is enough to index the chat
        // again.
        const QString stamp = summary.updatedAt + QLatin1Char('|') + summary.name;
        if (known != indexed.end()) {
            // Compared before the erase, which makes the iterator invalid.
            const bool same = known->second == stamp;
            indexed.erase(known);
            if (same)
                continue;
        }
        if (const std::optional<storage::ChatSession> chat = chats.loadChatSession(summary.id))
            writer.index.indexChat(ChatDocument::fromSession(*chat));
    }
    // Chats deleted while the library was not watching.
    for (const auto& [id, stamp] : indexed)
        writer.index.removeChat(id);
}

void Library::addFile(const QString& path, QObject* receiver, std::function<void(FileIndexed)> done) {
    m_writer->post([this, path, receiver = QPointer<QObject>(receiver), done = std::move(done)]() mutable {
        FileIndexed outcome = m_writerState->index.indexFile(path, m_stop.get());
        // The rebuild is a later job, so the receiver still gets the failed outcome of this
        // attempt.
        if (!outcome.ok && m_writerState->index.lastFailureWasDamage())
            rebuildAfterDamage();
        if (done)
            util::postTo(receiver, [done = std::move(done), outcome = std::move(outcome)]() mutable {
                done(std::move(outcome));
            });
    });
}

void Library::chatChanged(const QString& id) {
    if (!m_chats)
        return;
    // The chat is loaded when the job runs, not when it is posted, so the index gets its state at
    // that time; a chat gone by then is removed.
    m_writer->post([this, id] {
        if (const std::optional<storage::ChatSession> chat = m_chats->loadChatSession(id))
            m_writerState->index.indexChat(ChatDocument::fromSession(*chat));
        else
            m_writerState->index.removeChat(id);
    });
}

void Library::indexChat(ChatDocument chat) {
    m_writer->post([this, chat = std::move(chat)] { m_writerState->index.indexChat(chat); });
}

void Library::removeChat(const QString& id) {
    m_writer->post([this, id] { m_writerState->index.removeChat(id); });
}

void Library::rebuildAfterDamage() {
    // Several searches may report the same damage; the exchange lets the first through and turns
    // the others away until the rebuild has finished.
    if (!m_writer || m_rebuilding.exchange(true))
        return;
    m_writer->post([this] {
        Writer& writer = *m_writerState;
        writer.index.rebuild();
        m_rebuilt = true;
        // Raised after the rebuild: raised earlier, the reader could open the old file and take it
        // for the new one.
        ++m_generation;
        for (const QString& path : writer.index.filesToIndex()) {
            if (m_stop->load())
                break;
            writer.index.indexFile(path, m_stop.get());
        }
        if (m_chats && !m_stop->load())
            syncChats(writer, *m_chats, *m_stop);
        m_rebuilding = false;
    });
}

// The reader's connection, (re)opened when missing or when the index file was replaced.
LibraryIndex& Library::openedReader() {
    Reader& reader = *m_readerState;
    // Read once, before opening. If a rebuild ends in between, the older number is stored and the
    // next call reopens.
    const int generation = m_generation.load();
    if (!reader.index.isOpen() || reader.generation != generation) {
        reader.index = LibraryIndex();
        // On failure the index stays closed, so the next call tries again.
        if (reader.index.openReader(m_path))
            reader.generation = generation;
    }
    return reader.index;
}

template <typename Fn> auto Library::readNow(Fn fn) -> decltype(fn(std::declval<LibraryIndex&>())) {
    using Result = decltype(fn(std::declval<LibraryIndex&>()));
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    // The references to locals are valid because the caller waits for the result. For the same
    // reason this must not be called from a reader job, which would wait for itself.
    m_reader->post([this, &promise, &fn] { promise.set_value(fn(openedReader())); });
    return future.get();
}

SearchOutcome Library::searchNow(const QString& text, int limit) {
    SearchOutcome outcome = readNow([&](LibraryIndex& index) { return index.search(text, limit); });
    if (outcome.damaged)
        rebuildAfterDamage();
    return outcome;
}

void Library::search(const QString& text, int limit, QObject* receiver, std::function<void(SearchOutcome)> done) {
    m_reader->post([this, text, limit, receiver = QPointer<QObject>(receiver), done = std::move(done)]() mutable {
        SearchOutcome outcome = openedReader().search(text, limit);
        if (outcome.damaged)
            rebuildAfterDamage();
        util::postTo(receiver,
                     [done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    });
}

std::vector<Hit> Library::bestNow(const QString& question, int limit) {
    return readNow([&](LibraryIndex& index) { return index.bestInFiles(question, limit).hits; });
}

std::vector<Hit> Library::rankForContext(const QString& context, const QString& query, int limit) {
    // Finding the file and ranking in it share one job, so both use the same connection.
    return readNow([&](LibraryIndex& index) -> std::vector<Hit> {
        const std::optional<QString> file = index.fileStartingLike(context);
        if (!file)
            return {};
        return index.rankInFile(*file, query, limit).hits;
    });
}

void Library::waitIdle() {
    m_writer->waitIdle();
}

} // namespace lectaro::library
