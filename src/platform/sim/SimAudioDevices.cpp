/*
 * Fills a hand-made device list; the public adders differ only in the channel count and loopback
 * flag they hand to one helper.
 */
#include "platform/sim/SimAudioDevices.h"

namespace lectaro::platform::sim {

int SimAudioDevices::add(const QString& name, int channels, double rate, bool loopback) {
    ports::AudioDeviceInfo device;
    // Taken before the push, so the first device gets 0 and the index equals its list position.
    device.index = static_cast<int>(m_devices.size());
    device.name = name;
    device.maxInputChannels = channels;
    device.defaultSampleRate = rate;
    device.isLoopback = loopback;
    m_devices.push_back(device);
    return device.index;
}

int SimAudioDevices::addInput(const QString& name, int channels, double rate) {
    return add(name, channels, rate, false);
}

int SimAudioDevices::addOutput(const QString& name, double rate) {
    // Zero input channels mark a pure output.
    return add(name, 0, rate, false);
}

int SimAudioDevices::addLoopback(const QString& name, int channels, double rate) {
    return add(name, channels, rate, true);
}

} // namespace lectaro::platform::sim
