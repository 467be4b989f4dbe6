#pragma once

#include "core/ports/AudioDevices.h"

#include <QString>

#include <optional>
#include <vector>

namespace lectaro::platform::sim {

// A device list as PortAudio reports it, built by hand. On Windows the WASAPI host API lists each
// output device (no input channels) and, for each, a loopback twin: an input device with the
// output's channel count and mix rate whose name begins with the output's name. Indices follow the
// order in which devices are added.
class SimAudioDevices : public ports::AudioDevices {
public:
    // Adds a device and returns its index.
    int addInput(const QString& name, int channels, double rate);
    int addOutput(const QString& name, double rate);
    int addLoopback(const QString& name, int channels, double rate);

    void setDefaultInput(std::optional<int> index) { m_defaultInput = index; }
    // The WASAPI host API's default output; std::nullopt models a system without WASAPI.
    void setLoopbackHostDefaultOutput(std::optional<int> index) { m_defaultOutput = index; }

    std::vector<ports::AudioDeviceInfo> devices() const override { return m_devices; }
    std::optional<int> defaultInputDevice() const override { return m_defaultInput; }
    std::optional<int> loopbackHostDefaultOutput() const override { return m_defaultOutput; }

private:
    int add(const QString& name, int channels, double rate, bool loopback);

    std::vector<ports::AudioDeviceInfo> m_devices;
    std::optional<int> m_defaultInput;
    std::optional<int> m_defaultOutput;
};

} // namespace lectaro::platform::sim
