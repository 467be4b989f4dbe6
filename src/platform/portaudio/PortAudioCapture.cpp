#include "platform/portaudio/PortAudioCapture.h"

#include "core/audio/DeviceChoice.h"
#include "platform/portaudio/PortAudioSession.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace lectaro::platform {

namespace {

// A started PortAudio input stream read a block at a time. PortAudio's blocking read cannot be
// woken from another thread, so a read waits (on a condition an interrupt raises) until the block
// is there and only then takes it.
class PortAudioStream : public ports::SoundCapture {
public:
    PortAudioStream(std::shared_ptr<PortAudioSession> session, std::unique_ptr<PortAudioInputStream> stream,
                    int channels, int rate)
        : m_session(std::move(session)), m_stream(std::move(stream)), m_channels(channels), m_rate(rate) {}

    ports::CaptureRead read(char* buffer, qsizetype bytes, std::chrono::milliseconds timeout) override {
        using namespace std::chrono;
        const long frames = static_cast<long>(bytes / (2 * m_channels));
        const auto blockTime = duration_cast<steady_clock::duration>(microseconds(frames * 1'000'000LL / m_rate));
        const auto deadline = steady_clock::now() + timeout;
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                if (std::exchange(m_interrupted, false))
                    return ports::CaptureRead::Interrupted;
                const long available = m_stream->available();
                if (available < 0 || available >= frames)
                    break; // the read below takes the block at once, or reports (or recovers from) the error
                const auto now = steady_clock::now();
                if (now >= deadline)
                    return ports::CaptureRead::TimedOut;
                // Host APIs deliver in periods of about a block, so the missing frames may come
                // later than their time: look again after a third to a half of a block, never so
                // long that a period could wait unread (the buffer would then fill up and drop).
                const auto missing = microseconds((frames - available) * 1'000'000LL / m_rate);
                const auto wait = std::clamp<steady_clock::duration>(missing, blockTime / 3, blockTime / 2);
                m_wake.wait_for(lock, std::min<steady_clock::duration>(wait, deadline - now),
                                [this] { return m_interrupted; });
            }
        }
        // An overflow only means samples were lost before this block, which is still whole.
        return m_stream->read(buffer, static_cast<unsigned long>(frames)) == ReadResult::Failed
                   ? ports::CaptureRead::Failed
                   : ports::CaptureRead::Ok;
    }

    void interrupt() override {
        {
            std::lock_guard lock(m_mutex);
            m_interrupted = true;
        }
        m_wake.notify_all();
    }

private:
    std::shared_ptr<PortAudioSession> m_session; // outlives the stream
    std::unique_ptr<PortAudioInputStream> m_stream;
    const int m_channels;
    const int m_rate;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
};

} // namespace

PortAudioCapture::PortAudioCapture(std::shared_ptr<ports::AudioDevices> devices)
    : m_session(PortAudioSession::open()), m_devices(std::move(devices)) {}

PortAudioCapture::~PortAudioCapture() = default;

ports::OpenedCapture PortAudioCapture::open(const ports::CaptureTarget& target, int framesPerBlock) {
    ports::OpenedCapture opened;
    if (!m_session || !m_devices)
        return opened;
    const std::optional<ports::AudioDeviceInfo> device = audio::chooseCaptureDevice(*m_devices, target.device);
    if (!device)
        return opened;
    const int channels = device->maxInputChannels;
    const int rate = static_cast<int>(device->defaultSampleRate); // any fraction of the reported rate is dropped
    std::unique_ptr<PortAudioInputStream> stream =
        PortAudioInputStream::open(device->index, channels, rate, framesPerBlock);
    if (!stream)
        return opened;
    opened.stream = std::make_unique<PortAudioStream>(m_session, std::move(stream), channels, rate);
    opened.channels = channels;
    opened.rate = rate;
    opened.name = device->name;
    return opened;
}

bool PortAudioCapture::defaultMovedFrom(const QString& /*sourceId*/) const {
    return false; // the default input is the one PortAudio read at start
}

bool PortAudioCapture::targetsComeBack() const {
    return false; // PortAudio keeps its device list from start-up
}

std::vector<std::pair<int, QString>> PortAudioCapture::inputDevices() const {
    std::vector<std::pair<int, QString>> inputs;
    if (!m_session || !m_devices)
        return inputs;
    for (const ports::AudioDeviceInfo& device : m_devices->devices()) {
        if (device.maxInputChannels > 0)
            inputs.emplace_back(device.index, device.name);
    }
    return inputs;
}

int PortAudioCapture::addChangeHandler(std::function<void()> /*handler*/) {
    return 0; // nothing changes while the session is open
}

void PortAudioCapture::removeChangeHandler(int /*handle*/) {}

} // namespace lectaro::platform
