#include "platform/ProcessHardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace lectaro::platform {

void disableCoreDumps() {
    // No core file at all, and not dumpable: also keeps /proc/<pid>/mem and ptrace from other
    // processes of the same user, and a core pattern that pipes to a helper gets nothing.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace lectaro::platform
