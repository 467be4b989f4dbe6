#include "platform/portaudio/PortAudioSession.h"

#include <portaudio.h>

#include <cstdio>
#include <mutex>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lectaro::platform {

namespace {

#if defined(_WIN32)
// WASAPI and the other Windows host APIs print nothing while they start.
class QuietStderr {};
#else
// Points standard error at the null device for its lifetime. PortAudio's ALSA and JACK host APIs
// print pages of probing messages while they enumerate devices; none is meant for the user.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (m_saved >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int m_saved = -1;
};
#endif

// PortAudio counts its sessions without a lock, and sessions open and close on different threads.
std::mutex& sessionMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::shared_ptr<PortAudioSession> PortAudioSession::open() {
    std::lock_guard lock(sessionMutex());
    [[maybe_unused]] QuietStderr quiet;
    if (Pa_Initialize() != paNoError)
        return nullptr;
    return std::shared_ptr<PortAudioSession>(new PortAudioSession());
}

PortAudioSession::~PortAudioSession() {
    std::lock_guard lock(sessionMutex());
    [[maybe_unused]] QuietStderr quiet;
    Pa_Terminate(); // a failing release has nothing left to clean up
}

std::unique_ptr<PortAudioInputStream> PortAudioInputStream::open(int device, int channels, int rate,
                                                                 int framesPerBuffer) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || channels <= 0 || rate <= 0)
        return nullptr;
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = channels;
    input.sampleFormat = paInt16;
    // The higher latency gives the stream more buffer to ride out the conditioning of a chunk.
    input.suggestedLatency = info->defaultHighInputLatency;
    input.hostApiSpecificStreamInfo = nullptr;

    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, &input, nullptr, rate, static_cast<unsigned long>(framesPerBuffer), paNoFlag, nullptr,
                      nullptr) != paNoError)
        return nullptr;
    std::unique_ptr<PortAudioInputStream> owned(new PortAudioInputStream(stream));
    if (Pa_StartStream(stream) != paNoError)
        return nullptr; // closed by the destructor
    return owned;
}

PortAudioInputStream::~PortAudioInputStream() {
    if (Pa_IsStreamStopped(m_stream) == 0)
        Pa_StopStream(m_stream);
    Pa_CloseStream(m_stream);
}

long PortAudioInputStream::available() const {
    return Pa_GetStreamReadAvailable(m_stream);
}

ReadResult PortAudioInputStream::read(void* buffer, unsigned long frames) {
    const PaError error = Pa_ReadStream(m_stream, buffer, frames);
    if (error == paNoError)
        return ReadResult::Ok;
    if (error == paInputOverflowed)
        return ReadResult::Overflowed;
    return ReadResult::Failed;
}

} // namespace lectaro::platform
