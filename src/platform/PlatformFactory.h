#pragma once

#include "core/ports/AudioCapture.h"
#include "core/ports/AudioRouting.h"
#include "core/ports/CredentialStore.h"
#include "core/ports/GlobalHotkeys.h"
#include "core/ports/SoundServer.h"
#include "core/ports/WindowAttention.h"
#include "core/ports/WindowCapture.h"

#include <memory>

// The one place where the running system's implementations of the platform ports are chosen.
// Each platform folder (linux/, win/, mac/) defines these; tests use platform/sim/ instead.
namespace lectaro::platform {

std::shared_ptr<ports::CredentialStore> createCredentialStore();
// The desktop sound server whose sources the device menu lists and the capture records (Linux's
// PulseAudio or PipeWire); null where there is none or it does not answer (then PortAudio's devices).
std::shared_ptr<ports::SoundServer> createSoundServer();
// The sound capture (AudioListener::setCapture): the sources of `server` when there is one, else
// the system's devices through PortAudio (on Windows with WASAPI's loopback twins of the outputs).
std::shared_ptr<ports::AudioCapture> createAudioCapture(std::shared_ptr<ports::SoundServer> server);
// The attention signal the overlay gives after every answer.
std::shared_ptr<ports::WindowAttention> createWindowAttention();
// The system's sound routing for the start-up; null where the system needs none (all but macOS).
std::shared_ptr<ports::AudioRouting> createAudioRouting();
// The system-wide hotkeys of the overlay (X11 grabs, RegisterHotKey, Carbon hot keys).
std::unique_ptr<ports::GlobalHotkeys> createGlobalHotkeys();

// The desktop's window list and window capture (the "Capture" popup).
std::shared_ptr<ports::WindowCapture> createWindowCapture();

} // namespace lectaro::platform
