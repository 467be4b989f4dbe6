#pragma once

#include "core/ports/GlobalHotkeys.h"

#include <memory>

namespace lectaro::platform {

// Global shortcuts through the desktop's portal (org.freedesktop.portal.GlobalShortcuts), the way
// Wayland desktops offer them: the program names its shortcuts with a preferred trigger, the
// desktop binds them (it may ask the user first) and reports each activation over D-Bus. Null
// without a session bus; whether the bus has such a portal is asked without waiting, and where it
// does not answer, the hotkeys report themselves unavailable (unavailableReason, the handler).
std::unique_ptr<ports::GlobalHotkeys> createPortalHotkeys();

// The trigger text the global-shortcuts portal takes ("CTRL+SHIFT+p", "LOGO+F5"); "" for a key
// it cannot name.
std::string portalTrigger(const ports::KeyCombo& combo);

} // namespace lectaro::platform
