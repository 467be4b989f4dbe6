#pragma once

#include "core/util/PostToUi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace lectaro::util {

// Background work its owner answers for: each job runs on a thread this object holds, cancel() tells
// every job to stop (a flag it reads, the one to give client::AbortScope so a request under way
// ends), wait() waits for them, and destruction cancels and then waits, so no job outlives its
// owner. Results go to a receiver through its PostGuard: once the guard is released (or the group
// cancelled) a result is dropped unrun.
//
// start(), wait() and destruction belong to the owner's thread; cancel() may come from any thread.
// A job must not wait for its own group.
class BackgroundTasks {
public:
    // What a job sees of its group.
    class Control {
    public:
        bool cancelled() const { return m_cancelled.load(); }
        // The flag cancel() sets, for client::AbortScope.
        const std::atomic<bool>& cancelFlag() const { return m_cancelled; }
        // Sleeps for `duration` unless cancelled first; true when the whole time passed.
        bool sleepFor(std::chrono::milliseconds duration) const;

    private:
        friend class BackgroundTasks;
        std::atomic<bool> m_cancelled{false};
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_wake;
        int m_running = 0;
        std::condition_variable m_idle;
    };

    BackgroundTasks() = default;
    // Results handed to start(work, apply) go to this receiver.
    explicit BackgroundTasks(std::shared_ptr<PostGuard> receiver) : m_receiver(std::move(receiver)) {}
    // Cancels, then waits for every job.
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs `job` on a thread of its own; `job` takes a `const Control&` or nothing. A job started
    // after cancel() still runs, and sees the cancel at once.
    template <typename Job> void start(Job job) {
        if constexpr (std::is_invocable_v<Job&, const Control&>)
            launch(std::function<void(const Control&)>(std::move(job)));
        else
            launch(std::function<void(const Control&)>([job = std::move(job)](const Control&) mutable { job(); }));
    }

    // Runs `work` (taking a `const Control&` or nothing) in the background and hands what it
    // returns to `apply` on the receiver's thread, unless the group was cancelled or the receiver
    // is gone by then.
    template <typename Work, typename Apply> void start(Work work, Apply apply) {
        start(
            [receiver = m_receiver, work = std::move(work), apply = std::move(apply)](const Control& control) mutable {
                auto result = [&] {
                    if constexpr (std::is_invocable_v<Work&, const Control&>)
                        return work(control);
                    else
                        return work();
                }();
                if (control.cancelled() || !receiver)
                    return;
                receiver->post(
                    [apply = std::move(apply), result = std::move(result)]() mutable { apply(std::move(result)); });
            });
    }

    // Tells every job, running or still to start, to stop, and wakes those in Control::sleepFor.
    void cancel();
    bool isCancelled() const { return m_control.cancelled(); }
    // Waits until no job runs, at most `deadline` when one is given; true when none runs.
    bool wait(std::optional<std::chrono::milliseconds> deadline = std::nullopt);
    // Jobs started and not yet finished.
    int running() const;

private:
    void launch(std::function<void(const Control&)> job);
    // Joins the threads of jobs that have finished.
    void reap();

    struct Entry {
        std::thread thread;
        bool finished = false;
    };

    std::shared_ptr<PostGuard> m_receiver;
    Control m_control;
    std::list<Entry> m_entries; // guarded by m_control.m_mutex
};

} // namespace lectaro::util
