#include "platform/PlatformFactory.h"

namespace lectaro::platform {

// The capture records the default output through its loopback twin; nothing has to be switched.
std::shared_ptr<ports::AudioRouting> createAudioRouting() {
    return nullptr;
}

} // namespace lectaro::platform
