#include "core/audio/AudioListener.h"

#include "core/audio/AudioConstants.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/ChunkWorker.h"
#include "core/audio/Conditioning.h"
#include "core/audio/DeviceChoice.h"
#include "core/audio/PortAudioDevices.h"
#include "core/audio/PortAudioSession.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lectaro::audio {

// What the capture thread shares with the listener. The thread keeps its own reference, so it
// stays valid if the thread must be left behind by the destructor (a read that never returns).
struct ListenerShared {
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> forceSubmit{false};
    std::atomic<bool> capturing{false};
    AudioListener::RmsCallback onRms;

    std::mutex endMutex;
    std::condition_variable ended;
};

namespace {

// How long the destructor waits for a read in progress to return; a block lasts about 21 ms.
constexpr std::chrono::seconds CAPTURE_END_WAIT{3};

// The capture thread: device choice, stream, and the read loop until the running flag clears.
void listenLoop(const std::shared_ptr<ListenerShared>& shared, std::shared_ptr<PortAudioSession> session,
                const std::shared_ptr<ports::AudioDevices>& devices, std::optional<int> recordedDevice,
                const std::shared_ptr<ChunkQueue>& queue) {
    if (!session || !devices)
        return;
    const std::optional<ports::AudioDeviceInfo> device = chooseCaptureDevice(*devices, recordedDevice);
    if (!device)
        return;
    const int channels = device->maxInputChannels;
    const int rate = static_cast<int>(device->defaultSampleRate); // any fraction of the reported rate is dropped
    std::unique_ptr<PortAudioInputStream> stream =
        PortAudioInputStream::open(device->index, channels, rate, BLOCK_SIZE);
    if (!stream)
        return;

    auto emit = [&queue, channels, rate](std::vector<QByteArray>&& blocks, bool submit) {
        try {
            queue->push(AudioChunk{conditionChunk(blocks, channels, rate), submit});
        } catch (...) {
            // Out of memory for one chunk: drop it and keep listening.
        }
    };
    BlockProcessor processor(rate, shared->paused, shared->forceSubmit, shared->onRms, emit);
    const auto blockBytes = static_cast<qsizetype>(BLOCK_SIZE) * channels * 2;
    while (shared->running.load()) {
        QByteArray block(blockBytes, Qt::Uninitialized);
        // An overflow only means samples were lost before this block; other failures are retried.
        if (stream->read(block.data(), BLOCK_SIZE) == ReadResult::Failed)
            continue;
        processor.process(std::move(block), Segmenter::Clock::now());
    }
    // The stream is closed before the session reference is dropped.
    stream.reset();
    session.reset();
}

} // namespace

AudioListener::AudioListener(ChunkCallback onAudioChunk, RmsCallback onRms)
    : m_shared(std::make_shared<ListenerShared>()), m_worker(std::make_unique<ChunkWorker>(std::move(onAudioChunk))),
      m_session(PortAudioSession::open()), m_devices(std::make_shared<PortAudioDevices>()) {
    m_shared->onRms = std::move(onRms);
}

AudioListener::~AudioListener() {
    stop();
    if (m_captureThread.joinable()) {
        std::unique_lock lock(m_shared->endMutex);
        const bool ended = m_shared->ended.wait_for(lock, CAPTURE_END_WAIT, [this] { return !m_shared->capturing; });
        lock.unlock();
        if (ended)
            m_captureThread.join();
        else
            m_captureThread.detach(); // it holds everything it touches; its stream closes when the read returns
    }
    m_worker.reset(); // joins after the queued chunks are delivered
}

std::vector<std::pair<int, QString>> AudioListener::getInputDevices() {
    std::vector<std::pair<int, QString>> inputs;
    const std::shared_ptr<PortAudioSession> session = PortAudioSession::open();
    if (!session)
        return inputs;
    for (const ports::AudioDeviceInfo& device : PortAudioDevices().devices()) {
        if (device.maxInputChannels > 0)
            inputs.emplace_back(device.index, device.name);
    }
    return inputs;
}

void AudioListener::setDevice(int index) {
    m_device = index;
}

void AudioListener::setAudioDevices(std::shared_ptr<ports::AudioDevices> devices) {
    if (devices)
        m_devices = std::move(devices);
}

void AudioListener::start() {
    if (m_started || m_stopped)
        return;
    m_started = true;
    m_shared->running = true;
    m_shared->capturing = true;
    m_captureThread = std::thread([shared = m_shared, session = m_session, devices = m_devices, device = m_device,
                                   queue = m_worker->queue()]() mutable {
        listenLoop(shared, std::move(session), devices, device, queue);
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
    m_worker->stop();
    // A running capture thread holds its own reference and drops it after closing its stream; when
    // capture is not running this releases the session at once.
    m_session.reset();
}

void AudioListener::setPaused(bool paused) {
    m_shared->paused = paused;
}

void AudioListener::forceSubmit() {
    m_shared->forceSubmit = true;
}

bool AudioListener::isPaused() const {
    return m_shared->paused;
}

bool AudioListener::isCapturing() const {
    return m_shared->capturing;
}

} // namespace lectaro::audio
