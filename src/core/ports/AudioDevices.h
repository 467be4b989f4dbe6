#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace lectaro::ports {

// One device of the sound system, as the capture sees it (PortAudio's device record).
struct AudioDeviceInfo {
    int index = -1;
    QString name;
    int maxInputChannels = 0;
    double defaultSampleRate = 0.0;
    // A loopback twin of an output device, through which its mix can be recorded (Windows).
    bool isLoopback = false;
};

// The sound system's device list. Calls are made on the capture thread while a PortAudio session
// is open; implementations read the session's state when called.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // Every device, in index order.
    virtual std::vector<AudioDeviceInfo> devices() const = 0;
    // The default input device; std::nullopt when there is none.
    virtual std::optional<int> defaultInputDevice() const = 0;
    // The default output of the host API that offers loopback capture (WASAPI on Windows);
    // std::nullopt where there is no such host API or it has no default output.
    virtual std::optional<int> loopbackHostDefaultOutput() const = 0;
};

} // namespace lectaro::ports
