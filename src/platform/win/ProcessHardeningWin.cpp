#include "platform/ProcessHardening.h"

#include <windows.h>

namespace lectaro::platform {

void disableCoreDumps() {
    // No crash dialog that would offer to save or send a dump of the process's memory.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

} // namespace lectaro::platform
