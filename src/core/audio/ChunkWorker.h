#pragma once

#include "core/audio/ChunkMoments.h"
#include "core/audio/ChunkTiming.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace lectaro::audio {

// One conditioned chunk on its way to the pipeline: an in-memory WAV file ("audio.wav") and
// whether the chunk should be answered.
struct AudioChunk {
    QByteArray wav;
    bool submit = false;
    ChunkTiming timing;   // when it was heard and how loud; unknown for chunks made without a clock
    ChunkMoments moments; // for the per-answer latency
    // The chunk's number and how many segments of it were sent while it was spoken (0: none; see
    // UtteranceFeed). 0 when nothing numbers chunks.
    quint64 utterance = 0;
    int segments = 0;
};

// Unbounded first-in-first-out queue between the capture thread and the worker, with a stop
// marker. Items pushed after the marker stay queued and are never taken.
class ChunkQueue {
public:
    void push(AudioChunk chunk);
    void pushStopMarker();
    // Blocks until an item is there; std::nullopt is the stop marker.
    std::optional<AudioChunk> take();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::optional<AudioChunk>> m_items;
};

// The single thread that hands chunks to the pipeline, one at a time and in order. A chunk is not
// handed over before the callback for the previous one has returned; whatever the callback throws
// is swallowed. Runs from construction until it takes the stop marker.
class ChunkWorker {
public:
    using Callback = std::function<void(const QByteArray& wav, bool submit)>;
    // Receives the whole chunk, its timing included.
    using TimedCallback = std::function<void(const AudioChunk& chunk)>;

    explicit ChunkWorker(Callback onChunk);
    // Anything callable with the whole chunk (a template, so that `{}` still means "no callback").
    template <typename F>
    requires std::is_invocable_v<F&, const AudioChunk&>
    explicit ChunkWorker(F onChunk) : ChunkWorker(TimedCallback(std::move(onChunk)), Timed{}) {}
    ~ChunkWorker(); // puts the stop marker (if not yet there) and joins
    ChunkWorker(const ChunkWorker&) = delete;
    ChunkWorker& operator=(const ChunkWorker&) = delete;

    void push(AudioChunk chunk) { m_queue->push(std::move(chunk)); }
    // The queue itself, for a producer that may outlive the worker.
    std::shared_ptr<ChunkQueue> queue() const { return m_queue; }
    // Puts the stop marker: every chunk queued before it is still delivered, then the thread ends.
    void stop();
    // Waits for the thread to end (after stop()).
    void join();

private:
    struct Timed {};
    ChunkWorker(TimedCallback onChunk, Timed);
    // The thread's body; it holds the queue and the callback itself, so it never reaches the worker.
    static void run(ChunkQueue& queue, const TimedCallback& onChunk);

    std::shared_ptr<ChunkQueue> m_queue = std::make_shared<ChunkQueue>();
    std::once_flag m_stopOnce;
    std::thread m_thread;
};

} // namespace lectaro::audio
