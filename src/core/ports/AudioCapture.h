#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lectaro::ports {

// What a read of an open capture gave.
enum class CaptureRead {
    Ok,          // the buffer holds the block
    Failed,      // the source is gone or the server went away; the capture must be opened again
    TimedOut,    // no sound arrived within the time limit
    Interrupted, // interrupt() was called; the capture is still open
};

// A record stream of signed 16-bit interleaved samples at the source's own channel count and rate;
// closed when destroyed.
class SoundCapture {
public:
    virtual ~SoundCapture() = default;
    // Fills `buffer` with exactly `bytes` bytes, waiting at most `timeout`.
    virtual CaptureRead read(char* buffer, qsizetype bytes, std::chrono::milliseconds timeout) = 0;
    // Any thread: makes a read in progress (or the next one) return Interrupted at once.
    virtual void interrupt() = 0;
};

// What the capture records: the input device or the sound server's source picked in the menu.
// With neither, the system's own choice: the monitor of the default output where a sound server
// answers, the loopback twin of the default output on Windows, else the default input.
struct CaptureTarget {
    std::optional<int> device;     // an index of inputDevices()
    std::optional<QString> source; // a sound server's source id
};

// An open capture and what it records.
struct OpenedCapture {
    std::unique_ptr<SoundCapture> stream; // null when nothing could be opened now
    int channels = 0;
    int rate = 0;
    QString name;     // what the status line shows
    QString sourceId; // the sound server's id of the source; empty for a device
};

// The system's sound capture (PortAudio's devices, or the desktop sound server's sources). The
// capture thread opens and reads; the window lists inputs and watches for changes.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    // Opens what `target` names (or the system's choice), to be read `framesPerBlock` frames at a time.
    virtual OpenedCapture open(const CaptureTarget& target, int framesPerBlock) = 0;
    // Whether the system's choice now records something other than `sourceId` (a new default output).
    virtual bool defaultMovedFrom(const QString& sourceId) const = 0;
    // Whether what cannot be opened now may be later: a sound server's sources come back, a device
    // list read once at start does not change.
    virtual bool targetsComeBack() const = 0;
    // The devices with input channels, as (index, name) in index order, for the device menu; empty
    // where the menu lists a sound server's sources instead.
    virtual std::vector<std::pair<int, QString>> inputDevices() const = 0;

    // `handler` runs on any thread whenever the inputs, the default output or the connection
    // change; it must return at once. Returns a handle for removeChangeHandler.
    virtual int addChangeHandler(std::function<void()> handler) = 0;
    // Once this returns, the handler is not running and is never called again.
    virtual void removeChangeHandler(int handle) = 0;
};

} // namespace lectaro::ports
