#include "platform/PlatformFactory.h"

#include "platform/win/CredentialManagerStore.h"

namespace lectaro::platform {

// The session token goes to the Credential Manager as the generic credential "Lectaro/session".
std::shared_ptr<ports::CredentialStore> createCredentialStore() {
    return std::make_shared<win::CredentialManagerStore>();
}

} // namespace lectaro::platform
