#include "platform/portaudio/PortAudioDevices.h"

#include <portaudio.h>

namespace lectaro::platform {

std::vector<ports::AudioDeviceInfo> PortAudioDevices::devices() const {
    std::vector<ports::AudioDeviceInfo> list;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (!info)
            continue;
        ports::AudioDeviceInfo device;
        device.index = index;
        device.name = QString::fromUtf8(info->name ? info->name : "");
        device.maxInputChannels = info->maxInputChannels;
        device.defaultSampleRate = info->defaultSampleRate;
        device.isLoopback = isLoopback(index);
        list.push_back(device);
    }
    return list;
}

std::optional<int> PortAudioDevices::defaultInputDevice() const {
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice || index < 0)
        return std::nullopt;
    return index;
}

std::optional<int> PortAudioDevices::loopbackHostDefaultOutput() const {
    const PaHostApiIndex host = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    if (host < 0)
        return std::nullopt;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host);
    if (!info || info->defaultOutputDevice == paNoDevice || info->defaultOutputDevice < 0)
        return std::nullopt;
    return info->defaultOutputDevice;
}

bool PortAudioDevices::isLoopback(int /*index*/) const {
    return false;
}

} // namespace lectaro::platform
