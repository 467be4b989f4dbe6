/*
 * Reads and changes the system's audio outputs by calling CoreAudio through the function table
 * that audioApi() returns. It covers the default output, the list of devices that can play, and
 * aggregate devices that play to several outputs at once. Device ids and UIDs come from the
 * listing; a new aggregate is described by UIDs, while switching the default output and destroying
 * an aggregate take numeric ids. The methods keep nothing between calls, so each answer reflects
 * the system at that moment. A failing main call throws routing::DeviceError, whereas an
 * unreadable name or UID just becomes empty text.
 */
#include "platform/mac/CoreAudioDevices.h"

#include "platform/mac/MacFrameworks.h"

#include <QUuid>

#include <string>
#include <vector>

namespace lectaro::platform::mac {

namespace {

AudioObjectPropertyAddress address(std::uint32_t selector, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Never returns, so callers go straight on to use their result after the check. The number is
// appended directly, so `what` has to end with its own separator. A status of -50 is printed as
// 4294967246.
[[noreturn]] void fail(const char* what, OSStatus status) {
    // Statuses are printed as the unsigned 32-bit numbers CoreAudio documents.
    throw routing::DeviceError(std::string(what) + std::to_string(static_cast<std::uint32_t>(status)));
}

QString cfStringToText(const AudioApi& api, CFStringRef string) {
    if (!string)
        return {};
    // The length counts UTF-16 units, and one unit needs at most three bytes in UTF-8. Four per
    // unit plus the terminator is therefore always enough: 10 units get 41 bytes.
    const CFIndex length = api.CFStringGetLength(string);
    std::vector<char> buffer(static_cast<std::size_t>(length) * 4 + 1, '\0');
    if (!api.CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return {};
    // fromUtf8 replaces invalid sequences with U+FFFD.
    return QString::fromUtf8(buffer.data());
}

// A failed query and a null string both give empty text, so the caller can't tell them apart.
QString stringProperty(const AudioApi& api, AudioObjectID id, std::uint32_t selector) {
    const AudioObjectPropertyAddress addr = address(selector);
    CFStringRef value = nullptr;
    std::uint32_t size = sizeof(value);
    if (api.AudioObjectGetPropertyData(id, &addr, 0, nullptr, &size, &value) != 0)
        return {};
    const QString text = cfStringToText(api, value);
    // CoreAudio hands the caller a reference to the string; it is released only after the text has
    // been copied out.
    if (value)
        api.CFRelease(value);
    return text;
}

// Only the size of the output-scope stream list is asked for: a microphone has none there and
// reports 0 bytes. A failed query counts as having no outputs.
bool hasOutputStreams(const AudioApi& api, AudioObjectID id) {
    const AudioObjectPropertyAddress addr = address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    std::uint32_t size = 0;
    return api.AudioObjectGetPropertyDataSize(id, &addr, 0, nullptr, &size) == 0 && size > 0;
}

// Every CoreFoundation object made for one call, released together on every path.
class CFObjects {
public:
    explicit CFObjects(const AudioApi& api) : m_api(api) {}
    ~CFObjects() {
        for (CFTypeRef object : m_objects) {
            if (object)
                m_api.CFRelease(object);
        }
    }
    CFObjects(const CFObjects&) = delete;
    CFObjects& operator=(const CFObjects&) = delete;

    // Takes over the reference that a Create call returned, so an object that is merely borrowed
    // must not be passed in. Null is accepted and skipped at release. The returned pointer is good
    // only while this CFObjects lives.
    CFTypeRef keep(CFTypeRef object) {
        m_objects.push_back(object);
        return object;
    }
    CFStringRef string(const QString& text) {
        return keep(m_api.CFStringCreateWithCString(nullptr, text.toUtf8().constData(), kCFStringEncodingUTF8));
    }
    CFNumberRef number(std::int32_t value) { return keep(m_api.CFNumberCreate(nullptr, kCFNumberSInt32Type, &value)); }
    // The array retains its members through the type callbacks, so the order in which the
    // destructor releases things doesn't matter.
    CFArrayRef array(std::vector<const void*> values) {
        return keep(m_api.CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()),
                                        m_api.kCFTypeArrayCallBacks));
    }
    // Keys and values are paired by index, so both vectors must grow together. The key strings
    // join the same pool as everything else.
    CFDictionaryRef dictionary(std::vector<std::pair<const char*, const void*>> entries) {
        std::vector<const void*> keys;
        std::vector<const void*> values;
        for (const auto& [key, value] : entries) {
            keys.push_back(string(QString::fromLatin1(key)));
            values.push_back(value);
        }
        return keep(m_api.CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                                             m_api.kCFTypeDictionaryKeyCallBacks,
                                             m_api.kCFTypeDictionaryValueCallBacks));
    }

private:
    const AudioApi& m_api;
    std::vector<CFTypeRef> m_objects;
};

} // namespace

std::uint32_t CoreAudioDevices::defaultOutputDevice() {
    const AudioApi& api = audioApi();
    const AudioObjectPropertyAddress addr = address(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectID id = 0;
    std::uint32_t size = sizeof(id);
    if (const OSStatus status = api.AudioObjectGetPropertyData(kAudioObjectSystemObject, &addr, 0, nullptr, &size, &id))
        fail("get_default_output_device: CoreAudio error ", status);
    return id;
}

void CoreAudioDevices::setDefaultOutputDevice(std::uint32_t id) {
    const AudioApi& api = audioApi();
    const AudioObjectPropertyAddress addr = address(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectID value = id;
    if (const OSStatus status =
            api.AudioObjectSetPropertyData(kAudioObjectSystemObject, &addr, 0, nullptr, sizeof(value), &value))
        fail("set_default_output_device: CoreAudio error ", status);
}

std::vector<routing::OutputDevice> CoreAudioDevices::listOutputDevices() {
    const AudioApi& api = audioApi();
    const AudioObjectPropertyAddress addr = address(kAudioHardwarePropertyDevices);
    std::uint32_t size = 0;
    if (const OSStatus status = api.AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &addr, 0, nullptr, &size))
        fail("list_output_devices size: CoreAudio error ", status);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // Goes in as the buffer's capacity and comes back as the bytes written, so a list that has
    // grown since the size query can't run past the vector.
    std::uint32_t dataSize = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) {
        if (const OSStatus status =
                api.AudioObjectGetPropertyData(kAudioObjectSystemObject, &addr, 0, nullptr, &dataSize, ids.data()))
            fail("list_output_devices data: CoreAudio error ", status);
        // A device removed since the size was asked for shortens the answer.
        ids.resize(std::min<std::size_t>(ids.size(), dataSize / sizeof(AudioObjectID)));
    }
    std::vector<routing::OutputDevice> devices;
    for (const AudioObjectID id : ids) {
        // Drops input-only devices before their names are queried.
        if (!hasOutputStreams(api, id))
            continue;
        devices.push_back({id, stringProperty(api, id, kAudioObjectPropertyName),
                           stringProperty(api, id, kAudioDevicePropertyDeviceUID)});
    }
    return devices;
}

std::uint32_t CoreAudioDevices::createMultiOutputDevice(const QString& name, const QString& masterUid,
                                                        const QStringList& subDeviceUids,
                                                        const QStringList& driftUids) {
    const AudioApi& api = audioApi();
    // Must outlive the create call below, which reads the whole description; its destructor also
    // runs when fail() throws.
    CFObjects objects(api);
    std::vector<const void*> subDevices;
    for (const QString& uid : subDeviceUids) {
        // driftUids only picks among subDeviceUids: a UID found only there has no effect. Marked
        // devices are resampled to keep pace with the master's clock.
        if (driftUids.contains(uid))
            subDevices.push_back(objects.dictionary({{"uid", objects.string(uid)}, {"drift", objects.number(1)}}));
        else
            subDevices.push_back(objects.dictionary({{"uid", objects.string(uid)}}));
    }
    // A fresh UID per call keeps two devices of the same name distinct. Id128 gives 32 hex digits
    // without braces or hyphens, and the first 12 make a UID of 20 characters with the prefix.
    const QString uid = QStringLiteral("lectaro.") + QUuid::createUuid().toString(QUuid::Id128).toLower().left(12);
    const CFDictionaryRef description = objects.dictionary({
        {"name", objects.string(name)},
        {"uid", objects.string(uid)},
        {"master", objects.string(masterUid)},
        {"subdevices", objects.array(subDevices)},
        {"stacked", objects.number(1)}, // a Multi-Output Device: every sub-device plays the same signal
        {"private", objects.number(0)}, // public: listed in the sound settings, kept after exit
    });
    AudioObjectID id = 0;
    if (const OSStatus status = api.AudioHardwareCreateAggregateDevice(description, &id))
        fail("AudioHardwareCreateAggregateDevice failed: ", status);
    return id;
}

void CoreAudioDevices::destroyAggregateDevice(std::uint32_t id) {
    const AudioApi& api = audioApi();
    if (const OSStatus status = api.AudioHardwareDestroyAggregateDevice(id))
        fail("AudioHardwareDestroyAggregateDevice failed: ", status);
}

} // namespace lectaro::platform::mac
