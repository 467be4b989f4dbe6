#pragma once

#include "core/audio/ChunkWorker.h"
#include "core/ports/AudioCapture.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace lectaro::audio {

class UtteranceSink;
struct ListenerShared;

// The program's ear: captures the sound the computer plays (or a chosen input), measures every
// block, cuts the stream into utterance chunks, conditions each into a 16 kHz mono WAV file and
// hands it, with its submit flag, to a single worker thread. Owned by the overlay; every method is
// called on the owner's thread.
class AudioListener {
public:
    // Receives each chunk (an in-memory "audio.wav") on the worker thread, one at a time and in order.
    using ChunkCallback = std::function<void(const QByteArray& wav, bool submit)>;
    // The same with the chunk's timing: the wall-clock time of its first block and its level.
    using TimedChunkCallback = ChunkWorker::TimedCallback;
    // Receives the level of every block that is not dropped by the pause, on the capture thread;
    // must return at once.
    using RmsCallback = std::function<void(double level, bool loud)>;
    // On the capture thread: `capturing` true with the source's name each time a capture opens,
    // false once when the source is lost and capture retries (with a growing delay). Must return
    // at once. Never called after stop() has returned.
    using StateCallback = std::function<void(bool capturing, const QString& source)>;

    // Starts the worker; capture waits for start().
    explicit AudioListener(ChunkCallback onAudioChunk, RmsCallback onRms = {});
    explicit AudioListener(TimedChunkCallback onAudioChunk, RmsCallback onRms = {});
    // Stops, joins the capture thread (a read in progress is interrupted) and joins the worker,
    // which first delivers the chunks queued before the stop.
    ~AudioListener();
    AudioListener(const AudioListener&) = delete;
    AudioListener& operator=(const AudioListener&) = delete;

    // What records the sound (platform::createAudioCapture); set before start(), a later one
    // replacing an earlier. Without one, capture ends at once. When the capture reports a change
    // (a new default output, a source coming or going), the capture looks at its target again after
    // its current block (at once while it waits to retry).
    void setCapture(std::shared_ptr<ports::AudioCapture> capture);
    // The capture's input devices as (index, name) in index order; empty without a capture or where
    // the menu lists a sound server's sources.
    std::vector<std::pair<int, QString>> inputDevices() const;

    // The input device to record from (not Windows, which records its default output). A running
    // capture hands its utterance in progress on without submit and moves at once.
    void setDevice(int index);
    // Records the sound server's source `id` from now on, instead of following the monitor of the
    // default output; like setDevice, a running capture moves at once. While the source is missing,
    // capture waits for it to come back.
    void setSource(const QString& id);
    // Receives the capture's state changes; set before start().
    void setStateCallback(StateCallback onState);
    // Receives each utterance while it is spoken (see UtteranceSink); chunks then carry their number
    // and what was sent of them. Set before start().
    void setUtteranceSink(std::shared_ptr<UtteranceSink> sink);
    // Starts the capture thread; once per listener, never after stop().
    void start();
    // Ends the capture at once (a read in progress is interrupted), lets the worker deliver what is
    // queued and then end, and lets go of the capture once no stream of it is open. Idempotent.
    void stop();
    // While paused, blocks are read and thrown away; nothing else changes.
    void setPaused(bool paused);
    // Ends the current utterance at the next processed block, with submit set.
    void forceSubmit();
    // Whether capture holds an utterance that a forced cut would send (as of the last block).
    bool holdsSpeech() const;
    bool isPaused() const;
    // True from start() until the capture thread has ended (stopped, or no usable device).
    bool isCapturing() const;
    // The sound server's source being recorded now; empty when none is open.
    QString currentSource() const;

private:
    std::shared_ptr<ListenerShared> m_shared;
    std::unique_ptr<ChunkWorker> m_worker;
    std::shared_ptr<ports::AudioCapture> m_capture;
    std::shared_ptr<UtteranceSink> m_sink;
    int m_changeHandler = 0;
    std::thread m_captureThread;
    bool m_started = false;
    bool m_stopped = false;
};

} // namespace lectaro::audio
