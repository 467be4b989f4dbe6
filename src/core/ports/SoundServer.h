#pragma once

#include "core/ports/AudioCapture.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lectaro::ports {

// One source of the desktop sound server: a microphone, or the monitor of an output (what that
// output plays).
struct SoundSource {
    QString id;   // the server's own name for it, stable across restarts ("alsa_output.pci.analog-stereo.monitor")
    QString name; // what the user reads ("Monitor of Built-in Audio Analog Stereo")
    int channels = 0;
    int rate = 0;
    bool isMonitor = false;
};

// The desktop sound server (PulseAudio, or PipeWire's pulse server). Thread-safe: the window lists
// its sources, the capture thread opens them, and the server's own thread reports changes.
class SoundServer {
public:
    virtual ~SoundServer() = default;

    // Whether the server is reachable now.
    virtual bool isConnected() const = 0;
    // Connects again after the server went away, waiting at most `timeout`; true when connected.
    virtual bool reconnect(std::chrono::milliseconds timeout) = 0;
    // The sources as last read from the server, in the server's order.
    virtual std::vector<SoundSource> sources() const = 0;
    // The id of the monitor of the default output; std::nullopt when unknown.
    virtual std::optional<QString> defaultOutputMonitor() const = 0;
    // Opens a record stream on `source` at its own format, to be read `framesPerBlock` frames at a
    // time; nullptr when the source cannot be opened (gone, or no server).
    virtual std::unique_ptr<SoundCapture> openCapture(const SoundSource& source, int framesPerBlock) = 0;

    // `handler` runs on the server's thread whenever the sources, the default output or the
    // connection change; it must return at once. Returns a handle for removeChangeHandler.
    virtual int addChangeHandler(std::function<void()> handler) = 0;
    // Once this returns, the handler is not running and is never called again.
    virtual void removeChangeHandler(int handle) = 0;
};

} // namespace lectaro::ports
