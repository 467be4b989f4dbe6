/*
 * Holds a SQLite exclusive lock from a second thread: the constructor blocks until one promise
 * reports whether the lock was taken, and release() ends that thread's wait through another.
 */
#include "support/DbLockHolder.h"

#include "core/storage/Sqlite.h"

namespace lectaro::test {

DbLockHolder::DbLockHolder(const QString& path) {
    std::future<bool> locked = m_lockedPromise.get_future();
    m_thread = std::thread([this, path, release = m_releasePromise.get_future()] {
        storage::SqliteConnection db = storage::SqliteConnection::open(path, 0);
        m_lockedPromise.set_value(db.isOpen() && db.exec("BEGIN EXCLUSIVE"));
        release.wait();
        db.exec("COMMIT");
    });
    m_locked = locked.get();
}

DbLockHolder::~DbLockHolder() {
    release();
}

void DbLockHolder::release() {
    // After the first release the thread is no longer joinable, so the destructor's repeat stops
    // here; setting the promise twice would throw.
    if (!m_thread.joinable())
        return;
    m_releasePromise.set_value();
    m_thread.join();
}

} // namespace lectaro::test
