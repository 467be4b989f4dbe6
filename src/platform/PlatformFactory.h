#pragma once

#include "core/ports/AudioDevices.h"
#include "core/ports/CredentialStore.h"
#include "core/ports/WindowAttention.h"

#include <memory>

// The one place where the running system's implementations of the platform ports are chosen.
// Each platform folder (linux/, win/, mac/) defines these; tests use platform/sim/ instead.
namespace lectaro::platform {

std::shared_ptr<ports::CredentialStore> createCredentialStore();
// The sound devices the capture chooses from (AudioListener::setAudioDevices).
std::shared_ptr<ports::AudioDevices> createAudioDevices();
// The attention signal the overlay gives after every answer.
std::shared_ptr<ports::WindowAttention> createWindowAttention();

} // namespace lectaro::platform
