#pragma once

#include "core/routing/OutputDevices.h"

namespace lectaro::platform::mac {

// The system's audio hardware through CoreAudio, loaded at first use (MacFrameworks.h). Holds no
// state between calls. A framework that cannot be loaded fails the operation that needed it.
class CoreAudioDevices : public routing::OutputDevices {
public:
    std::uint32_t defaultOutputDevice() override;
    void setDefaultOutputDevice(std::uint32_t id) override;
    std::vector<routing::OutputDevice> listOutputDevices() override;
    std::uint32_t createMultiOutputDevice(const QString& name, const QString& masterUid,
                                          const QStringList& subDeviceUids, const QStringList& driftUids) override;
    void destroyAggregateDevice(std::uint32_t id) override;
};

} // namespace lectaro::platform::mac
