#pragma once

#include "platform/portaudio/PortAudioDevices.h"

namespace lectaro::platform::win {

// PortAudio's device list on Windows, where the WASAPI host API lists a loopback twin of every
// output device: an input device with the output's channel count and mix rate.
class WasapiAudioDevices : public PortAudioDevices {
protected:
    bool isLoopback(int index) const override;
};

} // namespace lectaro::platform::win
