#pragma once

#include "core/ports/AudioDevices.h"

namespace lectaro::platform {

// The device list of the open PortAudio session, as every system's PortAudio build reports it.
// Knows no loopback devices; the Windows build replaces isLoopback() with WASAPI's answer.
class PortAudioDevices : public ports::AudioDevices {
public:
    std::vector<ports::AudioDeviceInfo> devices() const override;
    std::optional<int> defaultInputDevice() const override;
    std::optional<int> loopbackHostDefaultOutput() const override;

protected:
    virtual bool isLoopback(int index) const;
};

} // namespace lectaro::platform
