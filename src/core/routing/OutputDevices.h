#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace lectaro::routing {

// An output-capable device of the system's audio hardware.
struct OutputDevice {
    // The hardware's object identifier; valid only while the device exists.
    std::uint32_t id = 0;
    // Display name; "" when it cannot be read.
    QString name;
    // Persistent unique identifier, used to find the same device across runs; "" when unreadable.
    QString uid;
};

// A failed call into the audio hardware (or a framework that could not be loaded). The message
// names the operation and the status, for example "set_default_output_device: CoreAudio error 560227702".
class DeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The audio-hardware access the router and the first-run bootstrap need (CoreAudio on macOS).
// Every operation throws DeviceError on failure; reading a name or UID never fails (it gives "").
// Called on the main thread only.
class OutputDevices {
public:
    virtual ~OutputDevices() = default;

    virtual std::uint32_t defaultOutputDevice() = 0;
    virtual void setDefaultOutputDevice(std::uint32_t id) = 0;
    // Devices with output streams, in the hardware's order; input-only devices are left out.
    virtual std::vector<OutputDevice> listOutputDevices() = 0;
    // A public Multi-Output Device playing to every sub-device; drift compensation for the
    // sub-devices listed in driftUids. Returns the new device's identifier.
    virtual std::uint32_t createMultiOutputDevice(const QString& name, const QString& masterUid,
                                                  const QStringList& subDeviceUids, const QStringList& driftUids) = 0;
    virtual void destroyAggregateDevice(std::uint32_t id) = 0;
};

// The first listed device for which the predicate holds. Listing errors propagate.
std::optional<OutputDevice> findDevice(OutputDevices& devices,
                                       const std::function<bool(const OutputDevice&)>& predicate);
// True when some output device's name contains "blackhole" in any case. Listing errors propagate.
bool isBlackholeInstalled(OutputDevices& devices);
// Whether a name, lower-cased, contains "blackhole".
bool isBlackholeName(const QString& name);

} // namespace lectaro::routing
