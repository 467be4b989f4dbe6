#pragma once

#include "core/ports/AudioCapture.h"
#include "core/ports/SoundServer.h"

#include <memory>

namespace lectaro::platform {

// Capture through the desktop sound server: the picked source while it exists, else (nothing
// picked) the monitor of the default output, wherever that moves. A server that went away is
// connected to again before a source is opened; sources that disappear come back.
class ServerCapture : public ports::AudioCapture {
public:
    explicit ServerCapture(std::shared_ptr<ports::SoundServer> server);

    ports::OpenedCapture open(const ports::CaptureTarget& target, int framesPerBlock) override;
    bool defaultMovedFrom(const QString& sourceId) const override;
    bool targetsComeBack() const override;
    std::vector<std::pair<int, QString>> inputDevices() const override;
    int addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(int handle) override;

private:
    std::shared_ptr<ports::SoundServer> m_server;
};

} // namespace lectaro::platform
