#include "platform/win/WasapiAudioDevices.h"

#include "platform/PlatformFactory.h"

#include <pa_win_wasapi.h>
#include <portaudio.h>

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
