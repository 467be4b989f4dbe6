#include "platform/PlatformFactory.h"

namespace lectaro::platform {

std::shared_ptr<ports::CredentialStore> createCredentialStore() { return nullptr; }

} // namespace lectaro::platform
