#include "platform/PlatformFactory.h"

#include "platform/linux/PulseSoundServer.h"
#include "platform/linux/SecretServiceStore.h"
#include "platform/linux/ServerCapture.h"
#include "platform/portaudio/PortAudioCapture.h"
#include "platform/portaudio/PortAudioDevices.h"

namespace lectaro::platform {

// The session token goes to the user's Secret Service under the service name "Lectaro".
std::shared_ptr<ports::CredentialStore> createCredentialStore() {
    return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<ports::SoundServer> createSoundServer() {
    // A local server answers in milliseconds; a missing one fails at once.
    return PulseSoundServer::connect(std::chrono::milliseconds(1500));
}

// Without a sound server, PortAudio's ALSA devices (its "default" goes through ALSA's own plugins).
std::shared_ptr<ports::AudioCapture> createAudioCapture(std::shared_ptr<ports::SoundServer> server) {
    if (server)
        return std::make_shared<ServerCapture>(std::move(server));
    return std::make_shared<PortAudioCapture>(std::make_shared<PortAudioDevices>());
}

} // namespace lectaro::platform
