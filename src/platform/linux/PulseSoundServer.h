#pragma once

#include "core/ports/SoundServer.h"

#include <chrono>
#include <memory>

namespace lectaro::platform {

// The desktop sound server through libpulse (PulseAudio, or PipeWire's pulse server): its sources
// with their descriptions, the monitor of the default output, change notifications, and record
// streams at a source's own format. One context on a libpulse thread of its own; the source list
// is kept up to date from the server's events, so reading it never waits on the server.
class PulseSoundServer : public ports::SoundServer {
public:
    // Connects to the user's server (PULSE_SERVER, else the default one; never starts one) and reads
    // its sources, waiting at most `timeout`. nullptr when no server answers.
    static std::shared_ptr<PulseSoundServer> connect(std::chrono::milliseconds timeout);
    ~PulseSoundServer() override;

    bool isConnected() const override;
    bool reconnect(std::chrono::milliseconds timeout) override;
    std::vector<ports::SoundSource> sources() const override;
    std::optional<QString> defaultOutputMonitor() const override;
    std::unique_ptr<ports::SoundCapture> openCapture(const ports::SoundSource& source, int framesPerBlock) override;
    int addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(int handle) override;

    struct Core;

private:
    explicit PulseSoundServer(std::shared_ptr<Core> core);
    std::shared_ptr<Core> m_core;
};

} // namespace lectaro::platform
