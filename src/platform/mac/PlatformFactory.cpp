#include "platform/PlatformFactory.h"

#include "platform/mac/KeychainStore.h"
#include "platform/portaudio/PortAudioCapture.h"
#include "platform/portaudio/PortAudioDevices.h"

namespace lectaro::platform {

// The session token goes to the login keychain under the service name "Lectaro".
std::shared_ptr<ports::CredentialStore> createCredentialStore() {
    return std::make_shared<mac::KeychainStore>();
}

// CoreAudio's devices as PortAudio lists them; BlackHole is recorded like any input. There is no
// sound server here.
std::shared_ptr<ports::AudioCapture> createAudioCapture(std::shared_ptr<ports::SoundServer> /*server*/) {
    return std::make_shared<PortAudioCapture>(std::make_shared<PortAudioDevices>());
}

} // namespace lectaro::platform
