#pragma once

#include <memory>
#include <optional>

typedef void PaStream; // NOLINT: PortAudio's own opaque stream type

namespace lectaro::platform {

// One PortAudio session (Pa_Initialize ... Pa_Terminate). PortAudio counts sessions, so several may
// be open at once. Its host APIs' start-up and shut-down chatter on standard error (ALSA, JACK) is
// silenced.
class PortAudioSession {
public:
    // nullptr when PortAudio cannot be initialised.
    static std::shared_ptr<PortAudioSession> open();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;

private:
    PortAudioSession() = default;
};

// What a blocking read of one block gave.
enum class ReadResult { Ok, Overflowed, Failed };

// A started blocking input stream of signed 16-bit samples; stopped and closed on destruction.
class PortAudioInputStream {
public:
    // Opens and starts `device` with its channel count and rate; nullptr when that fails.
    static std::unique_ptr<PortAudioInputStream> open(int device, int channels, int rate, int framesPerBuffer);
    ~PortAudioInputStream();
    PortAudioInputStream(const PortAudioInputStream&) = delete;
    PortAudioInputStream& operator=(const PortAudioInputStream&) = delete;

    // Reads `frames` frames into `buffer` (frames x channels samples), blocking until they are there.
    // Overflowed: samples were lost before this block, which is still complete.
    ReadResult read(void* buffer, unsigned long frames);
    // The frames a read can take without waiting; negative on an error (which a read then reports).
    long available() const;

private:
    explicit PortAudioInputStream(PaStream* stream) : m_stream(stream) {}
    PaStream* m_stream;
};

} // namespace lectaro::platform
