#pragma once

#include "core/ports/CredentialStore.h"

#include <memory>

// The one place where the running system's implementations of the platform ports are chosen.
// Each platform folder (linux/, win/, mac/) defines these; tests use platform/sim/ instead.
namespace lectaro::platform {

std::shared_ptr<ports::CredentialStore> createCredentialStore();

} // namespace lectaro::platform
