#include "platform/win/WasapiAudioDevices.h"

#include "platform/PlatformFactory.h"

#include <portaudio.h>

// PortAudio's WASAPI extension (pa_win_wasapi.h, shipped only with Windows builds of PortAudio):
// 1 when the device is the loopback twin of an output device, 0 when not, a negative PaError for
// an unknown index.
extern "C" int PaWasapi_IsLoopback(PaDeviceIndex device);

namespace lectaro::platform {

namespace win {

// 1 for a loopback device, 0 for any other, a negative PortAudio error when the index is unknown.
bool WasapiAudioDevices::isLoopback(int index) const {
    return PaWasapi_IsLoopback(index) == 1;
}

} // namespace win

std::shared_ptr<ports::AudioDevices> createAudioDevices() {
    return std::make_shared<win::WasapiAudioDevices>();
}

} // namespace lectaro::platform
