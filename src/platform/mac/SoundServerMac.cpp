#include "platform/PlatformFactory.h"

namespace lectaro::platform {

// No desktop sound server here: the capture goes through PortAudio's devices.
std::shared_ptr<ports::SoundServer> createSoundServer() {
    return nullptr;
}

} // namespace lectaro::platform
