#include "app/Composition.h"

#include "core/routing/ProcessCommandRunner.h"
#include "platform/PlatformFactory.h"

namespace lectaro::app {

ui::OverlayParts overlayParts(const QString& token, const QString& serviceBaseUrl) {
    session::OverlaySession::Ports ports;
    // Every system's own device list; on Windows it knows WASAPI's loopback twins of the outputs.
    ports.audioDevices = platform::createAudioDevices();
    ports.soundServer = platform::createSoundServer();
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
