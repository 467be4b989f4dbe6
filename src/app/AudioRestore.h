#pragma once

#include "core/ports/AudioRouting.h"

#include <memory>

namespace lectaro::app {

// The router that every way out of the process switches back (null when there is none). It is
// kept for the whole process so that the exit hook can still reach it after main() has returned.
void setExitRouter(std::shared_ptr<ports::OutputRouter> router);
std::shared_ptr<ports::OutputRouter> exitRouter();

// Puts the system's default output back: calls stop() of the router, if any, and swallows every
// failure. Main thread only; harmless when called again.
void restoreAudio() noexcept;

// Registers restoreAudio() as a process-exit hook, once per process; false if the system refused.
bool installExitHook();

} // namespace lectaro::app
