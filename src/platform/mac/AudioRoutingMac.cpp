#include "platform/PlatformFactory.h"

#include "core/config/Constants.h"
#include "core/routing/ProcessCommandRunner.h"
#include "core/routing/RoutingService.h"
#include "platform/mac/CoreAudioDevices.h"

#include <QCoreApplication>

namespace lectaro::platform {

// The system output is switched to a Multi-Output Device that also plays to the BlackHole driver,
// which the capture records from. The driver package ships next to the program.
std::shared_ptr<ports::AudioRouting> createAudioRouting() {
    routing::BootstrapOptions options;
    options.packageCandidates = routing::bundledPkgCandidates(QCoreApplication::applicationDirPath());
    options.driverDownloadUrl = config::driverDownloadUrl();
    return std::make_shared<routing::RoutingService>(std::make_shared<mac::CoreAudioDevices>(),
                                                     std::make_shared<routing::ProcessCommandRunner>(),
                                                     std::move(options));
}

} // namespace lectaro::platform
