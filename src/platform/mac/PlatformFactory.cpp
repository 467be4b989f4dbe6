#include "platform/PlatformFactory.h"

#include "core/audio/PortAudioDevices.h"
#include "platform/mac/KeychainStore.h"

namespace lectaro::platform {

// The session token goes to the login keychain under the service name "Lectaro".
std::shared_ptr<ports::CredentialStore> createCredentialStore() {
    return std::make_shared<mac::KeychainStore>();
}

// CoreAudio's devices as PortAudio lists them; BlackHole is recorded like any input.
std::shared_ptr<ports::AudioDevices> createAudioDevices() {
    return std::make_shared<audio::PortAudioDevices>();
}

} // namespace lectaro::platform
