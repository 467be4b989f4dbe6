#include "cli/Cli.h"

#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef __linux__
    // The speech engine's OpenMP threads would otherwise spin for a long while at every barrier
    // between a decoder step's products, keeping every core busy while little work is left. A
    // short spin (about ten microseconds) before they sleep keeps a quiet machine's wall time and
    // halves the processor time on a loaded one (the README's transcription benchmark). libgomp
    // reads the setting once as it loads, before main, so the service starts itself again with
    // it; a policy set by the caller is kept.
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT") &&
        ::setenv("GOMP_SPINCOUNT", "10000", 1) == 0)
        ::execv("/proc/self/exe", argv); // returns only when it fails: then go on as we are
    // A decode's large buffers (the audio's keys and values, the beams' caches) come from and go
    // back to the system whole. Otherwise glibc raises its threshold after the first such free
    // and keeps them in each request thread's heap, where the pieces add up from one decode to
    // the next (VmHWM after 48 recordings: 675 against 532 MB).
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return lectaro::svc::runCli(argc, argv);
}
