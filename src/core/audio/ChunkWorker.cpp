#include "core/audio/ChunkWorker.h"

#include <utility>

namespace lectaro::audio {

void ChunkQueue::push(AudioChunk chunk) {
    {
        std::lock_guard lock(m_mutex);
        m_items.emplace_back(std::move(chunk));
    }
    m_ready.notify_one();
}

void ChunkQueue::pushStopMarker() {
    {
        std::lock_guard lock(m_mutex);
        m_items.emplace_back(std::nullopt);
    }
    m_ready.notify_one();
}

std::optional<AudioChunk> ChunkQueue::take() {
    std::unique_lock lock(m_mutex);
    // The predicate covers an item pushed before the wait began, as well as spurious wake-ups.
    m_ready.wait(lock, [this] { return !m_items.empty(); });
    std::optional<AudioChunk> item = std::move(m_items.front());
    m_items.pop_front();
    return item;
}

std::size_t ChunkQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

ChunkWorker::ChunkWorker(Callback onChunk)
    : ChunkWorker(onChunk ? TimedCallback([onChunk = std::move(onChunk)](const AudioChunk& chunk) {
                      onChunk(chunk.wav, chunk.submit);
                  })
                          : TimedCallback(),
                  Timed{}) {}

ChunkWorker::ChunkWorker(TimedCallback onChunk, Timed)
    : m_thread([queue = m_queue, onChunk = std::move(onChunk)] { run(*queue, onChunk); }) {}

ChunkWorker::~ChunkWorker() {
    stop();
    join();
}

void ChunkWorker::stop() {
    // A repeated stop, such as the destructor's after an explicit one, adds no second marker.
    std::call_once(m_stopOnce, [this] { m_queue->pushStopMarker(); });
}

void ChunkWorker::join() {
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The consumer tore its listener down from inside a delivery: a thread cannot join itself.
        // It owns its queue and callback and reaches nothing of this worker, so it finishes the
        // delivery, takes the stop marker put above and ends.
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void ChunkWorker::run(ChunkQueue& queue, const TimedCallback& onChunk) {
    while (std::optional<AudioChunk> chunk = queue.take()) {
        if (!onChunk)
            continue;
        try {
            onChunk(*chunk);
        } catch (...) {
            // A failing consumer must not end the delivery of later chunks.
        }
    }
}

} // namespace lectaro::audio
