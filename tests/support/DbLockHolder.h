#pragma once

#include <QString>

#include <future>
#include <thread>

namespace lectaro::test {

// Another connection, on a thread of its own, that holds a database's exclusive lock until
// released: what a second program in the middle of a write does to history.db.
class DbLockHolder {
public:
    explicit DbLockHolder(const QString& path);
    ~DbLockHolder();
    DbLockHolder(const DbLockHolder&) = delete;
    DbLockHolder& operator=(const DbLockHolder&) = delete;

    bool locked() const { return m_locked; }
    // Commits and closes the other connection; waits for it.
    void release();

private:
    std::promise<bool> m_lockedPromise;
    std::promise<void> m_releasePromise;
    bool m_locked = false;
    std::thread m_thread;
};

} // namespace lectaro::test
