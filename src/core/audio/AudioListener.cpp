#include "core/audio/AudioListener.h"

#include "core/audio/AudioConstants.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/ChunkWorker.h"
#include "core/audio/Conditioning.h"
#include "core/audio/UtteranceFeed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lectaro::audio {

// What the capture thread shares with the listener. The thread keeps its own reference, so it stays
// valid if the thread must be left to end by itself (see ~AudioListener).
struct ListenerShared {
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> forceSubmit{false};
    std::atomic<bool> capturing{false};
    std::atomic<bool> speaking{false}; // an utterance is being gathered (a forced cut would send it)

    // The callbacks run under this lock, and stop() closes them under it: once stop() returns, the
    // capture thread, still closing its stream, can no longer reach the owner.
    std::mutex callbackMutex;
    bool callbacksOpen = true;
    AudioListener::RmsCallback onRms;
    AudioListener::StateCallback onState;

    // What to record, set by the owner; the capture thread reads it when it opens a capture and
    // whenever `retarget` is raised.
    std::mutex targetMutex;
    std::condition_variable wake; // ends a retry delay early: stop, a new target, a server change
    std::optional<int> device;
    std::optional<QString> source;
    unsigned targetVersion = 0;
    std::atomic<bool> retarget{false};
    ports::SoundCapture* liveCapture = nullptr; // the open capture, to interrupt its read
    QString currentSource;

    std::mutex endMutex;
    std::condition_variable ended;

    void reportLevel(double level, bool loud) {
        std::lock_guard lock(callbackMutex);
        if (callbacksOpen && onRms)
            onRms(level, loud);
    }
    void reportState(bool isCapturing, const QString& name) {
        std::lock_guard lock(callbackMutex);
        if (!callbacksOpen || !onState)
            return;
        try {
            onState(isCapturing, name);
        } catch (...) {
            // The status line is cosmetic; a failing one must not end the capture.
        }
    }
    // Wakes the capture thread to look at its target again; a read in progress returns at once when asked.
    void raiseRetarget(bool interruptRead) {
        {
            std::lock_guard lock(targetMutex);
            retarget = true;
            if (interruptRead && liveCapture)
                liveCapture->interrupt();
        }
        wake.notify_all();
    }
};

namespace {

// How long the destructor waits for the capture thread to end; a block lasts about 21 ms.
constexpr std::chrono::seconds CAPTURE_END_WAIT{3};
// A read that brings nothing for this long means the source, the device or the server is stuck.
constexpr std::chrono::milliseconds READ_LIMIT{2000};
// Retry delays after a lost source: doubled from the first to the last, never a busy loop.
constexpr std::chrono::milliseconds FIRST_RETRY{200};
constexpr std::chrono::milliseconds LAST_RETRY{5000};

// Waits out a retry delay; returns early on stop, a new target or a change on the server.
void waitToRetry(ListenerShared& shared, std::chrono::milliseconds delay) {
    std::unique_lock lock(shared.targetMutex);
    shared.wake.wait_for(lock, delay, [&shared] { return !shared.running || shared.retarget; });
}

// The capture thread: opens the chosen (or default) source, reads and segments blocks, moves to a
// new source when the target changes, and after a loss retries with a growing delay.
void listenLoop(const std::shared_ptr<ListenerShared>& shared, const std::shared_ptr<ports::AudioCapture>& capture,
                const std::shared_ptr<ChunkQueue>& queue, const std::shared_ptr<UtteranceSink>& sink) {
    if (!capture)
        return;
    // Numbers the chunks across captures; sends utterances while they are spoken when a sink wants them.
    std::optional<UtteranceFeed> feed;
    if (sink)
        feed.emplace(sink);
    bool everOpened = false;
    bool reportedLoss = false;
    std::chrono::milliseconds delay = FIRST_RETRY;
    while (shared->running) {
        shared->retarget = false;
        ports::CaptureTarget target;
        unsigned version = 0;
        {
            std::lock_guard lock(shared->targetMutex);
            target.device = shared->device;
            target.source = shared->source;
            version = shared->targetVersion;
        }
        ports::OpenedCapture open = capture->open(target, BLOCK_SIZE);
        if (!open.stream) {
            // A device list read once at start will not gain the device later: capture ends quietly
            // as it always has. A server's sources come back.
            if (!capture->targetsComeBack() && !everOpened)
                return;
            if (!reportedLoss) {
                shared->reportState(false, QString());
                reportedLoss = true;
            }
            waitToRetry(*shared, delay);
            delay = std::min(delay * 2, LAST_RETRY);
            continue;
        }
        everOpened = true;
        reportedLoss = false;
        delay = FIRST_RETRY;
        {
            std::lock_guard lock(shared->targetMutex);
            shared->liveCapture = open.stream.get();
            shared->currentSource = open.sourceId;
        }
        shared->reportState(true, open.name);

        const int channels = open.channels;
        const int rate = open.rate;
        auto emit = [&queue, channels, rate](Emission&& emission) {
            try {
                // A chunk is emitted as its last block arrives: the wall clock now dates its end.
                AudioChunk chunk =
                    conditionedChunk(emission.blocks, channels, rate, emission.submit, QDateTime::currentDateTimeUtc());
                chunk.moments = {emission.speechEnd, emission.cutAt, std::chrono::steady_clock::now()};
                chunk.utterance = emission.utterance;
                chunk.segments = emission.segments;
                queue->push(std::move(chunk));
            } catch (...) {
                // Out of memory for one chunk: drop it and keep listening.
            }
        };
        BlockProcessor processor(
            rate, shared->paused, shared->forceSubmit,
            [raw = shared.get()](double level, bool loud) { raw->reportLevel(level, loud); }, emit,
            BlockProcessor::WithTimes{});
        if (feed) {
            feed->setFormat(channels, rate);
            processor.setFeed(&*feed);
        }
        const auto blockBytes = static_cast<qsizetype>(BLOCK_SIZE) * channels * 2;
        bool lost = false;
        bool moving = false;
        while (shared->running) {
            QByteArray block(blockBytes, Qt::Uninitialized);
            const ports::CaptureRead outcome = open.stream->read(block.data(), block.size(), READ_LIMIT);
            // Quiet for the whole limit: a server's source is stuck and is opened again; a device
            // from a list read at start is waited for, as reopening it would bring nothing sooner
            // (a suspended output's monitor wakes by itself).
            if (outcome == ports::CaptureRead::Failed ||
                (outcome == ports::CaptureRead::TimedOut && capture->targetsComeBack())) {
                lost = true;
                break;
            }
            if (outcome == ports::CaptureRead::Ok)
                processor.process(std::move(block), Segmenter::Clock::now());
            shared->speaking = processor.segmenter().state() != SegmentState::Idle;
            if (shared->retarget.exchange(false)) {
                std::unique_lock lock(shared->targetMutex);
                if (shared->targetVersion != version) {
                    moving = true;
                    break;
                }
                const bool followsDefault = !shared->source;
                lock.unlock();
                if (followsDefault && capture->defaultMovedFrom(open.sourceId)) {
                    moving = true;
                    break;
                }
            }
        }
        // What was said so far is not lost with the source: it goes on as a chunk without submit.
        // A stop drops it, as the capture always has.
        if (shared->running && (lost || moving))
            processor.handOver();
        {
            std::lock_guard lock(shared->targetMutex);
            shared->liveCapture = nullptr;
            shared->currentSource.clear();
        }
        open.stream.reset();
        if (lost && shared->running) {
            shared->reportState(false, open.name);
            reportedLoss = true;
            waitToRetry(*shared, delay);
            delay = std::min(delay * 2, LAST_RETRY);
        }
    }
}

} // namespace

AudioListener::AudioListener(ChunkCallback onAudioChunk, RmsCallback onRms)
    : m_shared(std::make_shared<ListenerShared>()), m_worker(std::make_unique<ChunkWorker>(std::move(onAudioChunk))) {
    m_shared->onRms = std::move(onRms);
}

AudioListener::AudioListener(TimedChunkCallback onAudioChunk, RmsCallback onRms)
    : m_shared(std::make_shared<ListenerShared>()), m_worker(std::make_unique<ChunkWorker>(std::move(onAudioChunk))) {
    m_shared->onRms = std::move(onRms);
}

AudioListener::~AudioListener() {
    stop();
    if (m_captureThread.joinable()) {
        // The stop interrupted any read and any retry delay, so the thread ends within a block.
        // Only opening a stream can hang in the system's sound layer (a stalled sound server behind
        // ALSA's plugin); then the thread is left to end by itself, holding its own references to
        // all it touches, and its stream closes once the open returns.
        std::unique_lock lock(m_shared->endMutex);
        const bool ended = m_shared->ended.wait_for(lock, CAPTURE_END_WAIT, [this] { return !m_shared->capturing; });
        lock.unlock();
        if (ended)
            m_captureThread.join();
        else
            m_captureThread.detach();
    }
    m_worker.reset(); // joins after the queued chunks are delivered
}

void AudioListener::setCapture(std::shared_ptr<ports::AudioCapture> capture) {
    if (m_started || m_stopped || !capture)
        return;
    if (m_capture && m_changeHandler)
        m_capture->removeChangeHandler(m_changeHandler);
    m_capture = std::move(capture);
    std::weak_ptr<ListenerShared> weak = m_shared;
    m_changeHandler = m_capture->addChangeHandler([weak] {
        if (const std::shared_ptr<ListenerShared> shared = weak.lock())
            shared->raiseRetarget(false);
    });
}

std::vector<std::pair<int, QString>> AudioListener::inputDevices() const {
    return m_capture ? m_capture->inputDevices() : std::vector<std::pair<int, QString>>{};
}

void AudioListener::setDevice(int index) {
    {
        std::lock_guard lock(m_shared->targetMutex);
        m_shared->device = index;
        ++m_shared->targetVersion;
    }
    m_shared->raiseRetarget(true);
}

void AudioListener::setSource(const QString& id) {
    {
        std::lock_guard lock(m_shared->targetMutex);
        m_shared->source = id;
        ++m_shared->targetVersion;
    }
    m_shared->raiseRetarget(true);
}

void AudioListener::setStateCallback(StateCallback onState) {
    std::lock_guard lock(m_shared->callbackMutex);
    m_shared->onState = std::move(onState);
}

QString AudioListener::currentSource() const {
    std::lock_guard lock(m_shared->targetMutex);
    return m_shared->currentSource;
}

void AudioListener::setUtteranceSink(std::shared_ptr<UtteranceSink> sink) {
    if (!m_started)
        m_sink = std::move(sink);
}

void AudioListener::start() {
    if (m_started || m_stopped)
        return;
    m_started = true;
    m_shared->running = true;
    m_shared->capturing = true;
    m_captureThread =
        std::thread([shared = m_shared, capture = m_capture, queue = m_worker->queue(), sink = m_sink]() mutable {
            listenLoop(shared, capture, queue, sink);
            // The last stream is closed; the capture goes with the listener's reference, or now.
            capture.reset();
            {
                std::lock_guard lock(shared->endMutex);
                shared->capturing = false;
            }
            shared->ended.notify_all();
        });
}

void AudioListener::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_shared->running = false;
    {
        std::lock_guard lock(m_shared->callbackMutex);
        m_shared->callbacksOpen = false;
    }
    m_shared->raiseRetarget(true); // a read or a retry delay in progress ends now
    m_worker->stop();
    // A running capture thread holds its own reference and drops it after closing its stream; when
    // capture is not running this lets go of the capture (PortAudio's session) at once.
    if (m_capture && m_changeHandler)
        m_capture->removeChangeHandler(m_changeHandler);
    m_changeHandler = 0;
    m_capture.reset();
}

void AudioListener::setPaused(bool paused) {
    m_shared->paused = paused;
}

void AudioListener::forceSubmit() {
    m_shared->forceSubmit = true;
}

bool AudioListener::holdsSpeech() const {
    return m_shared->capturing && m_shared->speaking;
}

bool AudioListener::isPaused() const {
    return m_shared->paused;
}

bool AudioListener::isCapturing() const {
    return m_shared->capturing;
}

} // namespace lectaro::audio
