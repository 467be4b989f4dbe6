#include "cli/Cli.h"

#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef __linux__
    // The speech engine's OpenMP threads would otherwise spin at every barrier between a decoder
    // step's products, keeping every core busy while little work is left; on a machine shared
    // with the desktop app that costs processor time and, under load, wall time too (the README's
    // transcription benchmark). libgomp reads the policy once as it loads, before main, so the
    // service starts itself again with it; a policy set by the caller is kept.
    if (!std::getenv("OMP_WAIT_POLICY") && ::setenv("OMP_WAIT_POLICY", "passive", 1) == 0)
        ::execv("/proc/self/exe", argv); // returns only when it fails: then go on as we are
    // A decode's large buffers (the audio's keys and values, the beams' caches) come from and go
    // back to the system whole. Otherwise glibc raises its threshold after the first such free
    // and keeps them in each request thread's heap, where the pieces add up from one decode to
    // the next (VmHWM after 48 recordings: 675 against 532 MB).
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    return lectaro::svc::runCli(argc, argv);
}
