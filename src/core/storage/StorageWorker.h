#pragma once

#include "core/util/PostToUi.h"

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lectaro::storage {

// One thread that runs database work in the order it was handed in, so the window never waits on
// SQLite: a write that meets a lock another process holds waits here (up to the busy timeout)
// instead of on the UI thread, and later writes queue behind it rather than being dropped.
// Reads go through the same queue, so a read sees every write handed in before it.
class StorageWorker {
public:
    StorageWorker();
    // Runs every job still queued (nothing handed in is dropped), then ends the thread.
    ~StorageWorker();
    StorageWorker(const StorageWorker&) = delete;
    StorageWorker& operator=(const StorageWorker&) = delete;

    // Queues a job; returns at once. Jobs run one at a time, in the order they were posted.
    void post(std::function<void()> job);

    // Queues `read` and hands its result to `apply` on the receiver's thread through its guard;
    // when the guard is released or the receiver gone by then, `apply` never runs.
    template <typename Read, typename Apply>
    void request(std::shared_ptr<util::PostGuard> receiver, Read read, Apply apply) {
        post([receiver = std::move(receiver), read = std::move(read), apply = std::move(apply)]() mutable {
            auto result = read();
            receiver->post(
                [apply = std::move(apply), result = std::move(result)]() mutable { apply(std::move(result)); });
        });
    }

    // Blocks until every job posted before this call has run (tests, benchmarks; never the UI).
    void waitIdle();
    // Jobs queued or running.
    int pending() const;
    // Whether the caller runs on the worker's own thread.
    bool isWorkerThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace lectaro::storage
