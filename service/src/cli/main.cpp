#include "cli/Cli.h"

#include <cstdlib>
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
#endif
    return lectaro::svc::runCli(argc, argv);
}
