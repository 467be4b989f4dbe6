#pragma once

#include "core/routing/OutputDevices.h"

#include <QString>

#include <memory>
#include <optional>

namespace lectaro::routing {

// The routing-device keywords, matched against lower-cased device names in this order.
const QStringList& preferredAggregateKeywords();
// True when the name, lower-cased (Unicode-aware), contains a routing-device keyword: the device
// is taken to play to the capture driver already. Judged by the name only.
bool isAggregateRoutingDevice(const QString& name);

// Switches the system's default output to a routing device for a session and back. While a switch
// is in force the replaced output's UID is kept in a state file, so a run that dies meanwhile is
// undone by the next start's recoverFromCrash(). Main thread only.
class AudioRouter {
public:
    // Touches no device. The state file defaults to defaultStateFile().
    explicit AudioRouter(std::shared_ptr<OutputDevices> devices, QString stateFile = defaultStateFile());

    // Switches to the routing device; returns the name of the output in use afterwards, or
    // std::nullopt when nothing was switched. Listing errors propagate (DeviceError).
    std::optional<QString> start();
    // Restores the saved output, if any, and deletes the state file. Never throws; harmless when
    // called again.
    void stop() noexcept;
    // The UID of the output that start() replaced, while the switch is in force.
    const std::optional<QString>& previousUid() const { return m_previousUid; }

    // Restores the output that an earlier run left recorded and always deletes the state file.
    // Returns the restored device's name. Never throws.
    static std::optional<QString> recoverFromCrash(OutputDevices& devices,
                                                   const QString& stateFile = defaultStateFile()) noexcept;

    // ~/Library/Application Support/Orvanta/audio_state.json
    static QString defaultStateFile();

private:
    void persistState() const noexcept;
    void clearState() const noexcept;

    std::shared_ptr<OutputDevices> m_devices;
    QString m_stateFile;
    std::optional<QString> m_previousUid;
};

} // namespace lectaro::routing
