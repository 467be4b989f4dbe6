#pragma once

// Control of the simulated CoreAudio, CoreFoundation and Security frameworks (libSimFrameworks):
// a shared library exporting the same C functions over an in-memory Mac, loaded by the real
// framework layer of platform/mac. Tests link the library and steer the model through this API.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lectaro::simfw {

struct SubDevice {
    std::string uid;
    bool drift = false;
};

struct Device {
    std::uint32_t id = 0;
    std::string name; // UTF-8
    std::string uid;
    int outputStreams = 0;
    int inputStreams = 0;
    // Set for devices made by AudioHardwareCreateAggregateDevice.
    bool aggregate = false;
    std::string master;
    std::vector<SubDevice> subDevices;
    int stacked = -1;
    int isPrivate = -1;
    // Description keys in the order given.
    std::vector<std::string> descriptionKeys;
};

// Forgets every device, failure and keychain item; the default output becomes 0 (none).
void reset();
// Adds a device at the end of the hardware's list and returns its identifier.
std::uint32_t addDevice(const std::string& name, const std::string& uid, int outputStreams, int inputStreams);
void removeDevice(std::uint32_t id);
void setDefaultOutput(std::uint32_t id);
std::uint32_t defaultOutput();
std::vector<Device> devices();
// How many times the default output was written successfully.
int defaultOutputWrites();

// Makes calls fail with `status`. The key is a function name ("AudioHardwareCreateAggregateDevice")
// or a property call with its selector ("AudioObjectGetPropertyData:dOut"). `skip` successful calls
// go through first; then `times` calls fail (-1: every call from then on).
void failCall(const std::string& key, std::int32_t status, int skip = 0, int times = -1);
// How many calls a key has seen (failed or not).
int callCount(const std::string& key);
// The next device-list data call answers as if this device had been unplugged after the size call.
void vanishOnNextListing(std::uint32_t id);

// CoreFoundation objects made by the framework and not yet released.
int liveObjects();

// Keychain items: (service, account) -> secret bytes.
std::map<std::pair<std::string, std::string>, std::string> keychainItems();

} // namespace lectaro::simfw
