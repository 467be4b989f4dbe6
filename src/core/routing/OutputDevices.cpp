/*
 * Searches the current output devices: the BlackHole check is a case-insensitive name test handed
 * to a general first-match search, which asks for the list anew on each call.
 */
#include "core/routing/OutputDevices.h"

namespace lectaro::routing {

std::optional<OutputDevice> findDevice(OutputDevices& devices,
                                       const std::function<bool(const OutputDevice&)>& predicate) {
    for (const OutputDevice& device : devices.listOutputDevices()) {
        // Returns a copy, so the result outlives the temporary list.
        if (predicate(device))
            return device;
    }
    return std::nullopt;
}

bool isBlackholeName(const QString& name) {
    return name.toLower().contains(QLatin1String("blackhole"));
}

bool isBlackholeInstalled(OutputDevices& devices) {
    return findDevice(devices, [](const OutputDevice& d) { return isBlackholeName(d.name); }).has_value();
}

} // namespace lectaro::routing
