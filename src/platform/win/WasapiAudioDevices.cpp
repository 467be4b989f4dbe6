#include "platform/win/WasapiAudioDevices.h"

#include "platform/PlatformFactory.h"
#include "platform/portaudio/PortAudioCapture.h"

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

// No sound server here: WASAPI's devices, the loopback twin of the default output recorded unless
// another input is picked.
std::shared_ptr<ports::AudioCapture> createAudioCapture(std::shared_ptr<ports::SoundServer> /*server*/) {
    return std::make_shared<PortAudioCapture>(std::make_shared<win::WasapiAudioDevices>());
}

} // namespace lectaro::platform
