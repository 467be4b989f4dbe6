#pragma once

#include "core/library/LibraryIndex.h"
#include "core/storage/HistoryDb.h"
#include "core/storage/StorageWorker.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace lectaro::library {

// The lecture library: the full-text index of the context files loaded and of every chat. Writes
// (reading files, storing chats) run in order on a worker of their own, searches on a second
// worker with its own connection, so neither the window nor a search waits for a book being read.
// Results reach a receiver as posted closures; once the receiver is gone they are dropped.
class Library {
public:
    // `dbPath` is library.db in the data folder. With `chats`, the index follows that history: at
    // start it stores the chats it lacks or holds in an older state and forgets deleted ones.
    explicit Library(QString dbPath, std::optional<storage::HistoryDb> chats = std::nullopt);
    // Stops a file being read (between batches) and waits for both workers.
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Reads a whole file into the index; `done` reports the outcome on the receiver's thread.
    void addFile(const QString& path, QObject* receiver = nullptr, std::function<void(FileIndexed)> done = {});
    // Reads the chat back from the history and stores it, or forgets it when it is gone.
    void chatChanged(const QString& id);
    void indexChat(ChatDocument chat);
    void removeChat(const QString& id);

    // Searches every source; `done` gets the hits on the receiver's thread.
    void search(const QString& text, int limit, QObject* receiver, std::function<void(SearchOutcome)> done);
    // The same, waiting for the result: for workers, benchmarks and tests, never the UI thread.
    SearchOutcome searchNow(const QString& text, int limit);
    // The file passages that match a question best (any of its words). Waits: workers only.
    std::vector<Hit> bestNow(const QString& question, int limit);
    // The passages of the indexed file `context` starts with, ranked for `query`; empty when the
    // context is no indexed file. Waits: answer workers only.
    std::vector<Hit> rankForContext(const QString& context, const QString& query, int limit);

    // Waits until every write handed in so far is done (tests, benchmarks).
    void waitIdle();
    // The index was found damaged and rebuilt since start.
    bool wasRebuilt() const { return m_rebuilt.load(); }

private:
    struct Reader;
    struct Writer;

    template <typename Fn> auto readNow(Fn fn) -> decltype(fn(std::declval<LibraryIndex&>()));
    LibraryIndex& openedReader();
    void rebuildAfterDamage();
    static void syncChats(Writer& writer, const storage::HistoryDb& chats, const std::atomic<bool>& stop);

    QString m_path;
    std::optional<storage::HistoryDb> m_chats;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> m_generation{0}; // bumped when the index file is replaced; readers reopen
    std::atomic<bool> m_rebuilding{false};
    std::atomic<bool> m_rebuilt{false};
    std::shared_ptr<Writer> m_writerState;
    std::shared_ptr<Reader> m_readerState;
    // Declared last: destroyed first, so their jobs never outlive the state above.
    std::unique_ptr<storage::StorageWorker> m_reader;
    std::unique_ptr<storage::StorageWorker> m_writer;
};

} // namespace lectaro::library
