#pragma once

#include "core/config/Constants.h"
#include "core/ports/AudioDevices.h"

#include <optional>
#include <vector>

namespace lectaro::audio {

// The record of `index` in `devices`, if listed.
std::optional<ports::AudioDeviceInfo> findDevice(const std::vector<ports::AudioDeviceInfo>& devices, int index);

// Windows: the loopback twin of the default output `speakersIndex`. The speakers themselves when
// they are a loopback device; else the first loopback device whose name begins with the speakers'
// name cut at the first " (" (so "Speakers (USB Audio)" looks for "Speakers"); else the speakers'
// own record, which then fails to open as an input. std::nullopt when there are no speakers.
std::optional<ports::AudioDeviceInfo> chooseLoopbackDevice(const std::vector<ports::AudioDeviceInfo>& devices,
                                                           std::optional<int> speakersIndex);

// Other systems: the recorded device if one was set (std::nullopt when it no longer exists), else
// the default input (std::nullopt when there is none).
std::optional<ports::AudioDeviceInfo> chooseInputDevice(const std::vector<ports::AudioDeviceInfo>& devices,
                                                        std::optional<int> recordedIndex,
                                                        std::optional<int> defaultInput);

// The device the capture opens: the loopback rule when `loopback` (Windows), else the input rule.
std::optional<ports::AudioDeviceInfo> chooseCaptureDevice(const ports::AudioDevices& system,
                                                          std::optional<int> recordedIndex,
                                                          bool loopback = config::IS_WINDOWS);

} // namespace lectaro::audio
