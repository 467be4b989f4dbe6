#include "app/Composition.h"

#include "core/routing/ProcessCommandRunner.h"
#include "platform/PlatformFactory.h"

namespace lectaro::app {

ui::OverlayParts overlayParts(const QString& token, const QString& serviceBaseUrl) {
    session::OverlaySession::Ports ports;
    ports.soundServer = platform::createSoundServer();
    // The sound server's sources when one answers, else the system's devices (on Windows with
    // WASAPI's loopback twins of the outputs).
    ports.capture = platform::createAudioCapture(ports.soundServer);
    ports.hotkeys = platform::createGlobalHotkeys();
    ports.commandRunner = std::make_shared<routing::ProcessCommandRunner>();
    ui::OverlayParts parts;
    parts.session = std::make_unique<session::OverlaySession>(
        session::OverlaySession::storedOptions(token, serviceBaseUrl), std::move(ports));
    parts.attention = platform::createWindowAttention();
    parts.windowCapture = platform::createWindowCapture();
    return parts;
}

} // namespace lectaro::app
