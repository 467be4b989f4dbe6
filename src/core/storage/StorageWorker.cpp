/*
 * Runs posted jobs one after another on a single thread. Jobs enter a deque under the mutex but
 * run with it released, so other threads can post meanwhile.
 */
#include "core/storage/StorageWorker.h"

namespace lectaro::storage {

// The thread is the class's last member, so the mutex, conditions and queue exist before run()
// touches them.
StorageWorker::StorageWorker() : m_thread([this] { run(); }) {}

StorageWorker::~StorageWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StorageWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void StorageWorker::waitIdle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && m_running == 0; });
}

int StorageWorker::pending() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_jobs.size()) + m_running;
}

void StorageWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping, and everything handed in has run
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Set under the same lock as the pop, so waitIdle() can't find the queue empty and
            // take the job in hand for finished.
            m_running = 1;
        }
        job();
        {
            std::lock_guard lock(m_mutex);
            m_running = 0;
            if (m_jobs.empty())
                m_idle.notify_all();
        }
    }
}

} // namespace lectaro::storage
