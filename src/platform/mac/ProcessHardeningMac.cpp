#include "platform/ProcessHardening.h"

#include <sys/resource.h>

namespace lectaro::platform {

void disableCoreDumps() {
    // macOS writes a core file only when this limit allows it.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

} // namespace lectaro::platform
