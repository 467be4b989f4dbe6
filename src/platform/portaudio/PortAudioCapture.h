#pragma once

#include "core/ports/AudioCapture.h"
#include "core/ports/AudioDevices.h"

#include <memory>

namespace lectaro::platform {

class PortAudioSession;

// Capture through PortAudio: the picked input device, else the system's choice among `devices`
// (the loopback twin of the default output on Windows, else the default input). One PortAudio
// session is opened on construction and kept while the capture or a stream of it lives, so the
// device list is the one PortAudio read then. Reads wait for a whole block without blocking in
// PortAudio, so interrupt() and the time limit end them at once.
class PortAudioCapture : public ports::AudioCapture {
public:
    explicit PortAudioCapture(std::shared_ptr<ports::AudioDevices> devices);
    ~PortAudioCapture() override;
    PortAudioCapture(const PortAudioCapture&) = delete;
    PortAudioCapture& operator=(const PortAudioCapture&) = delete;

    ports::OpenedCapture open(const ports::CaptureTarget& target, int framesPerBlock) override;
    bool defaultMovedFrom(const QString& sourceId) const override;
    bool targetsComeBack() const override;
    std::vector<std::pair<int, QString>> inputDevices() const override;
    int addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(int handle) override;

private:
    std::shared_ptr<PortAudioSession> m_session; // null when PortAudio cannot start
    std::shared_ptr<ports::AudioDevices> m_devices;
};

} // namespace lectaro::platform
