// service.json as the service reads it at start-up.
#include "ServiceConfig.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lectaro::svc::ServiceConfig cfg;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const lectaro::svc::ConfigLoad load = lectaro::svc::parseConfigText(text, "service.json", cfg);
    if (!load.ok && load.error.empty())
        std::abort();
    if (load.ok && (cfg.listenPort < 0 || cfg.listenPort > 65535 || cfg.nameFailureLimit < 1))
        std::abort();
    return 0;
}
