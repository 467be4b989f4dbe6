#include "speech/DecodeQueue.h"

#include <algorithm>

namespace lectaro::svc {

DecodeQueue::DecodeQueue(int longTurns) : m_longTurns(std::max(1, longTurns)) {}

std::int64_t DecodeQueue::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

DecodeQueue::Clock::time_point DecodeQueue::deadlineIn(std::chrono::milliseconds wait) {
    return wait.count() > 0 ? Clock::now() + wait : Clock::time_point::max();
}

void DecodeQueue::dispatch() {
    std::stable_sort(m_waiting.begin(), m_waiting.end(),
                     [](const Waiter* a, const Waiter* b) { return a->work.dueMs < b->work.dueMs; });
    bool granted = false;
    for (Waiter* waiter : m_waiting) {
        if (m_busy > m_longTurns)
            break;
        if (waiter->granted || (waiter->work.longClip && m_busyLong >= m_longTurns))
            continue;
        waiter->granted = true;
        ++m_busy;
        if (waiter->work.longClip)
            ++m_busyLong;
        granted = true;
    }
    if (granted)
        m_changed.notify_all();
}

DecodeQueue::Wait DecodeQueue::acquire(const Work& work, Clock::time_point deadline,
                                       const std::function<bool()>& gone) {
    Waiter me{work};
    std::unique_lock lock(m_mutex);
    for (std::atomic<bool>* yield : m_spares)
        *yield = true;
    m_waiting.push_back(&me);
    dispatch();
    const auto leave = [&](Wait why) {
        std::erase(m_waiting, &me);
        if (me.granted) {
            --m_busy;
            if (work.longClip)
                --m_busyLong;
            dispatch();
        }
        return why;
    };
    for (;;) {
        if (m_stopped)
            return leave(Wait::Stopped);
        if (me.granted) {
            std::erase(m_waiting, &me);
            return Wait::Granted;
        }
        if (gone && gone())
            return leave(Wait::Gone);
        if (Clock::now() >= deadline)
            return leave(Wait::Busy);
        // Woken when a turn is granted; a client that leaves is noticed within the step.
        m_changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)));
    }
}

void DecodeQueue::release(const Work& work) {
    std::lock_guard lock(m_mutex);
    --m_busy;
    if (work.longClip)
        --m_busyLong;
    dispatch();
}

std::size_t DecodeQueue::waiting() {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_waiting.begin(), m_waiting.end(), [](const Waiter* w) { return !w->granted; }));
}

bool DecodeQueue::trySpare(std::atomic<bool>* yield) {
    std::lock_guard lock(m_mutex);
    if (m_stopped || m_busy > 0 || !m_waiting.empty())
        return false;
    *yield = false;
    m_spares.push_back(yield);
    ++m_busy;
    return true;
}

void DecodeQueue::releaseSpare(std::atomic<bool>* yield) {
    std::lock_guard lock(m_mutex);
    std::erase(m_spares, yield);
    --m_busy;
    dispatch();
}

void DecodeQueue::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (std::atomic<bool>* yield : m_spares)
            *yield = true;
    }
    m_changed.notify_all();
}

DecodeQueue::Wait DecodeQueue::Turn::take(DecodeQueue& queue, const Work& work, Clock::time_point deadline,
                                          const std::function<bool()>& gone) {
    reset();
    const Wait result = queue.acquire(work, deadline, gone);
    if (result == Wait::Granted) {
        m_queue = &queue;
        m_work = work;
    }
    return result;
}

void DecodeQueue::Turn::reset() {
    if (m_queue)
        m_queue->release(m_work);
    m_queue = nullptr;
}

} // namespace lectaro::svc
