#include "platform/PlatformFactory.h"

namespace lectaro::platform {

// The CoreAudio router and the first-run bootstrap plug in here; until they exist the program
// runs without routing, as it does when the driver cannot be prepared.
std::shared_ptr<ports::AudioRouting> createAudioRouting() {
    return nullptr;
}

} // namespace lectaro::platform
