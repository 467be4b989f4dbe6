#include "platform/PlatformFactory.h"

#include "core/audio/PortAudioDevices.h"
#include "platform/linux/PulseSoundServer.h"
#include "platform/linux/SecretServiceStore.h"

namespace lectaro::platform {

// The session token goes to the user's Secret Service under the service name "Lectaro".
std::shared_ptr<ports::CredentialStore> createCredentialStore() {
    return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<ports::AudioDevices> createAudioDevices() {
    return std::make_shared<audio::PortAudioDevices>();
}

std::shared_ptr<ports::SoundServer> createSoundServer() {
    // A local server answers in milliseconds; a missing one fails at once.
    return PulseSoundServer::connect(std::chrono::milliseconds(1500));
}

} // namespace lectaro::platform
