#include "platform/PlatformFactory.h"

namespace lectaro::platform {

// The system's sound is captured from the output's monitor source; nothing has to be switched.
std::shared_ptr<ports::AudioRouting> createAudioRouting() {
    return nullptr;
}

} // namespace lectaro::platform
