#pragma once

#include "core/ports/AudioDevices.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lectaro::audio {

class ChunkWorker;
class PortAudioSession;
struct ListenerShared;

// The program's ear: captures the sound the computer plays (or a chosen input), measures every
// block, cuts the stream into utterance chunks, conditions each into a 16 kHz mono WAV file and
// hands it, with its submit flag, to a single worker thread. Owned by the overlay; every method is
// called on the owner's thread.
class AudioListener {
public:
    // Receives each chunk (an in-memory "audio.wav") on the worker thread, one at a time and in order.
    using ChunkCallback = std::function<void(const QByteArray& wav, bool submit)>;
    // Receives the level of every block that is not dropped by the pause, on the capture thread;
    // must return at once.
    using RmsCallback = std::function<void(double level, bool loud)>;

    // Opens a PortAudio session and starts the worker; capture waits for start().
    explicit AudioListener(ChunkCallback onAudioChunk, RmsCallback onRms = {});
    // Stops, waits (with a bound) for the capture thread and joins the worker, which first delivers
    // the chunks queued before the stop.
    ~AudioListener();
    AudioListener(const AudioListener&) = delete;
    AudioListener& operator=(const AudioListener&) = delete;

    // Every device with input channels, as (PortAudio index, name) in index order, read in a
    // PortAudio session of its own. Empty when there is none or PortAudio cannot start.
    static std::vector<std::pair<int, QString>> getInputDevices();

    // The input device for the next capture (not Windows, which records its default output).
    // A capture that is already running keeps its device.
    void setDevice(int index);
    // The device list the capture chooses from; the default reads PortAudio's own. Read at start().
    void setAudioDevices(std::shared_ptr<ports::AudioDevices> devices);
    // Starts the capture thread; once per listener, never after stop().
    void start();
    // Ends the capture at its next block, lets the worker deliver what is queued and then end, and
    // releases the PortAudio session once no stream is open on it. Idempotent.
    void stop();
    // While paused, blocks are read and thrown away; nothing else changes.
    void setPaused(bool paused);
    // Ends the current utterance at the next processed block, with submit set.
    void forceSubmit();
    bool isPaused() const;
    // True from start() until the capture thread has ended (stopped, or no usable device).
    bool isCapturing() const;

private:
    std::shared_ptr<ListenerShared> m_shared;
    std::unique_ptr<ChunkWorker> m_worker;
    std::shared_ptr<PortAudioSession> m_session;
    std::shared_ptr<ports::AudioDevices> m_devices;
    std::optional<int> m_device;
    std::thread m_captureThread;
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace lectaro::audio
