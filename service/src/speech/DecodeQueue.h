#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace lectaro::svc {

// Turns on the processor for speech decoding, whatever the engine. A turn is held only while
// work is being decoded: a whole recording holds one for its decode, a live stream one for each
// piece of audio that has arrived, and gives it up while it waits for more. So capacity follows
// processor time, not the clock: many streams that speak slowly share few turns.
//
// `longTurns` turns may go to long recordings at once; one more is kept for the rest (short
// clips, stream pieces), so they never wait behind long ones. Waiters are served by when their
// work would be done if decoded at once (its due time): short work first, a stream's next piece
// when its audio arrived, and long work that waits is not passed for ever. Nobody waits longer
// than the deadline given.
class DecodeQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit DecodeQueue(int longTurns);
    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;

    struct Work {
        std::int64_t dueMs = 0; // on nowMs()'s clock
        bool longClip = false;
    };
    enum class Wait {
        Granted,
        Busy,    // the deadline passed first
        Gone,    // `gone` said the client has left
        Stopped, // stop() was called
    };
    // Waits for a turn for the work until the deadline (Clock::time_point::max(): as long as it
    // takes); a granted turn is given back with release().
    Wait acquire(const Work& work, Clock::time_point deadline, const std::function<bool()>& gone);
    void release(const Work& work);
    // Ends every wait at once, and refuses turns from now on.
    void stop();
    bool stopped() const { return m_stopped; }
    // Works waiting for a turn now.
    std::size_t waiting();

    // A turn for work that may as well be skipped (a stream's words so far): granted at once or
    // not at all, only while no other decode holds or waits for a turn, since each decode takes
    // every core. `yield` is set as soon as other work asks for a turn: the holder stops between
    // steps and gives it back with releaseSpare(), so the work that must be done never waits
    // behind it.
    bool trySpare(std::atomic<bool>* yield);
    void releaseSpare(std::atomic<bool>* yield);

    // Milliseconds on the steady clock: what due times count in.
    static std::int64_t nowMs();
    // A deadline `wait` from now (zero or less: none).
    static Clock::time_point deadlineIn(std::chrono::milliseconds wait);

    // A turn held until destroyed.
    class Turn {
    public:
        Turn() = default;
        ~Turn() { reset(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Waits for a turn as acquire() does; held when it returns Granted.
        Wait take(DecodeQueue& queue, const Work& work, Clock::time_point deadline, const std::function<bool()>& gone);
        void reset();

    private:
        DecodeQueue* m_queue = nullptr;
        Work m_work;
    };

private:
    struct Waiter {
        Work work;
        bool granted = false;
    };
    // Grants free turns to the waiters in their order; call with the mutex held.
    void dispatch();

    const int m_longTurns;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Waiter*> m_waiting;
    std::vector<std::atomic<bool>*> m_spares; // the spare turns' yield flags
    int m_busy = 0;
    int m_busyLong = 0;
    std::atomic<bool> m_stopped{false};
};

} // namespace lectaro::svc
