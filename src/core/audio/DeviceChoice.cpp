#include "core/audio/DeviceChoice.h"

namespace lectaro::audio {

std::optional<ports::AudioDeviceInfo> findDevice(const std::vector<ports::AudioDeviceInfo>& devices, int index) {
    for (const ports::AudioDeviceInfo& device : devices) {
        if (device.index == index)
            return device;
    }
    return std::nullopt;
}

std::optional<ports::AudioDeviceInfo> chooseLoopbackDevice(const std::vector<ports::AudioDeviceInfo>& devices,
                                                           std::optional<int> speakersIndex) {
    if (!speakersIndex)
        return std::nullopt;
    std::optional<ports::AudioDeviceInfo> speakers = findDevice(devices, *speakersIndex);
    if (!speakers)
        return std::nullopt;
    if (speakers->isLoopback)
        return speakers;
    const qsizetype cut = speakers->name.indexOf(QLatin1String(" ("));
    const QString prefix = cut >= 0 ? speakers->name.left(cut) : speakers->name;
    for (const ports::AudioDeviceInfo& device : devices) {
        if (device.isLoopback && device.name.startsWith(prefix))
            return device;
    }
    return speakers;
}

std::optional<ports::AudioDeviceInfo> chooseInputDevice(const std::vector<ports::AudioDeviceInfo>& devices,
                                                        std::optional<int> recordedIndex,
                                                        std::optional<int> defaultInput) {
    if (recordedIndex)
        return findDevice(devices, *recordedIndex);
    if (defaultInput)
        return findDevice(devices, *defaultInput);
    return std::nullopt;
}

std::optional<ports::AudioDeviceInfo> chooseCaptureDevice(const ports::AudioDevices& system,
                                                          std::optional<int> recordedIndex, bool loopback) {
    const std::vector<ports::AudioDeviceInfo> devices = system.devices();
    if (loopback)
        return chooseLoopbackDevice(devices, system.loopbackHostDefaultOutput());
    return chooseInputDevice(devices, recordedIndex, system.defaultInputDevice());
}

} // namespace lectaro::audio
