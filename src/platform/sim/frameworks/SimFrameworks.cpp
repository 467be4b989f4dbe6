// The simulated frameworks. CoreFoundation objects are reference-counted C++ objects; containers
// retain what they hold, as the CoreFoundation type callbacks do, so a caller that releases what it
// made leaves liveObjects() where it was.
#include "platform/sim/frameworks/SimFrameworks.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

// C linkage keeps the names unmangled and default visibility exports them, so callers can link to
// or look up the real framework names.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace lectaro::simfw {

namespace {

using OSStatus = std::int32_t;
using CFIndex = long;

// Packs four characters with the first in the top byte: "dOut" becomes 0x644F7574. The array size
// of 5 counts the terminator, so a literal of another length does not compile. The casts to
// uint8_t keep negative chars from spreading their sign bits.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

constexpr std::uint32_t kDevices = fourcc("dev#");
constexpr std::uint32_t kDefaultOutput = fourcc("dOut");
constexpr std::uint32_t kName = fourcc("lnam");
constexpr std::uint32_t kUid = fourcc("uid ");
constexpr std::uint32_t kStreams = fourcc("stm#");
constexpr std::uint32_t kScopeGlobal = fourcc("glob");
constexpr std::uint32_t kScopeOutput = fourcc("outp");
constexpr std::uint32_t kScopeInput = fourcc("inpt");
// Device ids are handed out from 100 upwards, so they do not collide with this one.
constexpr std::uint32_t kSystemObject = 1;
constexpr std::uint32_t kUtf8 = 0x08000100;
constexpr OSStatus kBadObject = 0x216F626A;       // '!obj'
constexpr OSStatus kUnknownProperty = 0x77686F3F; // 'who?'
constexpr OSStatus kBadSize = 0x2173697A;         // '!siz'
constexpr OSStatus kParamError = -50;
constexpr OSStatus kItemNotFound = -25300;
constexpr OSStatus kDuplicateItem = -25299;

enum class Kind { String, Number, Array, Dictionary, Data, Boolean, CallBacks };

// One type stands for all CoreFoundation kinds, and kind tells which of the fields below carry the
// value. A new object starts with one reference, which belongs to whoever created it.
struct Object {
    Kind kind;
    int refs = 1;
    // Immortal objects stand for framework constants: they are not counted, never freed and not
    // part of the live set.
    bool immortal = false;
    std::string bytes; // String (UTF-8), Data
    std::int32_t number = 0;
    std::vector<Object*> items;                       // Array
    std::vector<std::pair<Object*, Object*>> entries; // Dictionary
};

// Lets skip calls through, then fails the next times calls with status. A negative times fails
// without end.
struct Failure {
    OSStatus status;
    int skip;
    int times;
};

struct Model {
    // Recursive because exported functions call control functions that lock again, as
    // AudioHardwareDestroyAggregateDevice does with removeDevice().
    std::recursive_mutex mutex;
    std::vector<Device> devices;
    // Not set back by reset(), so an id kept from before a reset does not come to name a new
    // device.
    std::uint32_t nextId = 100;
    std::uint32_t defaultOutput = 0;
    int defaultWrites = 0;
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
    // Id to leave out of the next device listing; 0 means none.
    std::uint32_t vanishing = 0;
    std::set<Object*> live;
    std::map<std::pair<std::string, std::string>, std::string> keychain;
};

Model& model() {
    static Model* m = new Model; // never destroyed: framework calls may come from static destructors
    return *m;
}

// Bypasses make(), so these constants do not show in liveObjects().
Object* immortal(Kind kind, const char* text = "") {
    auto* object = new Object{kind};
    object->immortal = true;
    object->bytes = text;
    return object;
}

// The inverse of fourcc(): the shifts 24, 16, 8 and 0 turn 0x644F7574 back into "dOut".
std::string fourccText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = char((code >> (24 - 8 * i)) & 0xff);
    return text;
}

// Counts the call and answers the injected failure, if one is due (0 otherwise).
OSStatus injected(const std::string& key) {
    Model& m = model();
    // Counted before the failure lookup, so failing calls are included in callCount().
    ++m.calls[key];
    const auto it = m.failures.find(key);
    if (it == m.failures.end())
        return 0;
    Failure& f = it->second;
    // With skip 1 and times 2 the first call passes, the second and third fail, and the fourth
    // passes again.
    if (f.skip > 0) {
        --f.skip;
        return 0;
    }
    if (f.times == 0)
        return 0;
    // A negative count is left as it is, which makes the failure permanent.
    if (f.times > 0)
        --f.times;
    return f.status;
}

// Failures can be set for a function as a whole or for one selector, under a key such as
// "AudioObjectGetPropertyData:dOut". Both keys are evaluated before choosing, so both counters
// advance on each call; the status for the whole function wins.
OSStatus injected(const char* function, std::uint32_t selector) {
    const OSStatus byFunction = injected(std::string(function));
    const OSStatus bySelector = injected(std::string(function) + ":" + fourccText(selector));
    return byFunction ? byFunction : bySelector;
}

// The caller owns the one reference and must hold the model's mutex, since the live set is shared.
Object* make(Kind kind) {
    auto* object = new Object{kind};
    model().live.insert(object);
    return object;
}

void retain(Object* object) {
    if (object && !object->immortal)
        ++object->refs;
}

// When the last reference goes, a container gives up its items, which may end them in turn. A
// string retained by an array has two references; its creator's release leaves one, and the
// array's end frees it.
void release(Object* object) {
    if (!object || object->immortal)
        return;
    if (--object->refs > 0)
        return;
    for (Object* item : object->items)
        release(item);
    for (auto& [key, value] : object->entries) {
        release(key);
        release(value);
    }
    // Once out of the live set, the pointer is recognised by CFRelease as already released.
    model().live.erase(object);
    delete object;
}

Object* makeString(const std::string& utf8) {
    Object* s = make(Kind::String);
    s->bytes = utf8;
    return s;
}

// Points into the device list, so it is valid only under the lock and until a device is added or
// removed.
Device* findDevice(std::uint32_t id) {
    for (Device& d : model().devices) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

// Finds a value by the text of its key. The callers are compiled out with
// LECTARO_SIM_WITHOUT_AGGREGATES, hence maybe_unused.
[[maybe_unused]] const Object* lookup(const Object* dictionary, const char* key) {
    if (!dictionary || dictionary->kind != Kind::Dictionary)
        return nullptr;
    for (const auto& [k, v] : dictionary->entries) {
        if (k && k->kind == Kind::String && k->bytes == key)
            return v;
    }
    return nullptr;
}

const Object* lookupRef(const Object* dictionary, const Object* key) {
    if (!dictionary || dictionary->kind != Kind::Dictionary)
        return nullptr;
    for (const auto& [k, v] : dictionary->entries) {
        // A key matches by identity or, between strings, by equal text, so a caller need not pass
        // the very same key object.
        if (k == key || (k && key && k->kind == Kind::String && key->kind == Kind::String && k->bytes == key->bytes))
            return v;
    }
    return nullptr;
}

// UTF-16 length of UTF-8 text.
CFIndex utf16Length(const std::string& utf8) {
    CFIndex length = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the sequence, which presumes well-formed UTF-8.
        // Sequences of up to three bytes are one UTF-16 unit and four bytes are a surrogate pair:
        // "a" followed by a four-byte character is 5 bytes but length 3.
        const int bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        length += bytes == 4 ? 2 : 1;
        i += bytes;
    }
    return length;
}

} // namespace

// --- control --------------------------------------------------------------------------------------

void reset() {
    // Objects still alive and the id counter are kept: callers may hold references across a reset,
    // so leak checks should compare liveObjects() before and after.
    Model& m = model();
    std::lock_guard lock(m.mutex);
    m.devices.clear();
    m.defaultOutput = 0;
    m.defaultWrites = 0;
    m.failures.clear();
    m.calls.clear();
    m.vanishing = 0;
    m.keychain.clear();
}

std::uint32_t addDevice(const std::string& name, const std::string& uid, int outputStreams, int inputStreams) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    Device d;
    // Ids rise by one and are not reused after a removal.
    d.id = m.nextId++;
    d.name = name;
    d.uid = uid;
    d.outputStreams = outputStreams;
    d.inputStreams = inputStreams;
    m.devices.push_back(d);
    return d.id;
}

void removeDevice(std::uint32_t id) {
    Model& m = model();
    std::lock_guard lock(m.mutex);
    // An unknown id changes nothing. defaultOutput is left alone even when it names the removed
    // device.
    std::erase_if(m.devices, [id](const Device& d) { return d.id == id; });
}

// Sets the value directly, without checking the id or counting a write; defaultOutputWrites()
// therefore counts only changes made through AudioObjectSetPropertyData.
void setDefaultOutput(std::uint32_t id) {
    std::lock_guard lock(model().mutex);
    model().defaultOutput = id;
}

std::uint32_t defaultOutput() {
    std::lock_guard lock(model().mutex);
    return model().defaultOutput;
}

std::vector<Device> devices() {
    std::lock_guard lock(model().mutex);
    return model().devices;
}

int defaultOutputWrites() {
    std::lock_guard lock(model().mutex);
    return model().defaultWrites;
}

void failCall(const std::string& key, std::int32_t status, int skip, int times) {
    std::lock_guard lock(model().mutex);
    // Replaces an earlier failure under the same key, including what was left of its skip and
    // times.
    model().failures[key] = {status, skip, times};
}

int callCount(const std::string& key) {
    std::lock_guard lock(model().mutex);
    // A key that was never called is created with 0 here, which is also the right answer.
    return model().calls[key];
}

void vanishOnNextListing(std::uint32_t id) {
    std::lock_guard lock(model().mutex);
    model().vanishing = id;
}

int liveObjects() {
    std::lock_guard lock(model().mutex);
    return static_cast<int>(model().live.size());
}

std::map<std::pair<std::string, std::string>, std::string> keychainItems() {
    std::lock_guard lock(model().mutex);
    return model().keychain;
}

} // namespace lectaro::simfw

using namespace lectaro::simfw;

namespace {
// Callers pass a pointer to their own property address, so the order and 32-bit width of these
// fields must match CoreAudio's.
struct Address {
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};
} // namespace

// --- CoreFoundation ---------------------------------------------------------------------------------

SIM_EXPORT const void* const kCFTypeArrayCallBacks = immortal(Kind::CallBacks, "array");
// Callers pass the address of the callback constants, and the create functions compare that
// address; the object behind it is never read.
SIM_EXPORT const void* const kCFTypeDictionaryKeyCallBacks = immortal(Kind::CallBacks, "key");
SIM_EXPORT const void* const kCFTypeDictionaryValueCallBacks = immortal(Kind::CallBacks, "value");
// Unlike the callback constants, this one is passed by value, as an object reference that can be
// stored in a container.
SIM_EXPORT const void* const kCFBooleanTrue = immortal(Kind::Boolean, "true");

SIM_EXPORT void CFRelease(const void* ref) {
    std::lock_guard lock(model().mutex);
    // Releasing NULL crashes on the real system; the model makes it loud too.
    if (!ref)
        std::abort();
    Object* object = const_cast<Object*>(static_cast<const Object*>(ref));
    if (!object->immortal && !model().live.count(object))
        std::abort(); // released twice
    release(object);
}

SIM_EXPORT const void* CFStringCreateWithCString(const void*, const char* text, std::uint32_t encoding) {
    std::lock_guard lock(model().mutex);
    // Only UTF-8 is accepted; the allocator argument is ignored here and in the other create
    // functions.
    if (!text || encoding != kUtf8)
        return nullptr;
    return makeString(text);
}

SIM_EXPORT CFIndex CFStringGetLength(const void* ref) {
    const auto* s = static_cast<const Object*>(ref);
    // Counts UTF-16 units as CoreFoundation does, so the result can be smaller than the bytes that
    // CFStringGetCString needs.
    return s && s->kind == Kind::String ? utf16Length(s->bytes) : 0;
}

SIM_EXPORT unsigned char CFStringGetCString(const void* ref, char* buffer, CFIndex size, std::uint32_t encoding) {
    const auto* s = static_cast<const Object*>(ref);
    if (!s || s->kind != Kind::String || encoding != kUtf8 || !buffer)
        return 0;
    // The terminator must fit too: "abc" needs a size of 4, and with 3 the call fails and leaves
    // the buffer untouched.
    if (static_cast<CFIndex>(s->bytes.size()) + 1 > size)
        return 0;
    std::memcpy(buffer, s->bytes.c_str(), s->bytes.size() + 1);
    return 1;
}

SIM_EXPORT const void* CFNumberCreate(const void*, CFIndex type, const void* value) {
    std::lock_guard lock(model().mutex);
    // Type 3 alone is accepted, and the value is then read as a 32-bit integer.
    if (type != 3 || !value)
        return nullptr;
    Object* n = make(Kind::Number);
    std::memcpy(&n->number, value, sizeof(std::int32_t));
    return n;
}

SIM_EXPORT const void* CFArrayCreate(const void*, const void** values, CFIndex count, const void* callbacks) {
    std::lock_guard lock(model().mutex);
    Object* a = make(Kind::Array);
    for (CFIndex i = 0; i < count; ++i) {
        auto* item = const_cast<Object*>(static_cast<const Object*>(values[i]));
        // The array takes its own reference only when given the standard callbacks; the caller
        // keeps its own and still has to release it.
        if (callbacks == &kCFTypeArrayCallBacks)
            retain(item);
        a->items.push_back(item);
    }
    return a;
}

SIM_EXPORT const void* CFDictionaryCreate(const void*, const void** keys, const void** values, CFIndex count,
                                          const void* keyCallbacks, const void* valueCallbacks) {
    std::lock_guard lock(model().mutex);
    Object* d = make(Kind::Dictionary);
    for (CFIndex i = 0; i < count; ++i) {
        auto* key = const_cast<Object*>(static_cast<const Object*>(keys[i]));
        auto* value = const_cast<Object*>(static_cast<const Object*>(values[i]));
        // Keys and values are retained independently, each according to its own callbacks
        // argument.
        if (keyCallbacks == &kCFTypeDictionaryKeyCallBacks)
            retain(key);
        if (valueCallbacks == &kCFTypeDictionaryValueCallBacks)
            retain(value);
        d->entries.emplace_back(key, value);
    }
    return d;
}

SIM_EXPORT const void* CFDataCreate(const void*, const std::uint8_t* bytes, CFIndex length) {
    std::lock_guard lock(model().mutex);
    Object* d = make(Kind::Data);
    // The bytes are copied, so the caller's buffer may go away afterwards.
    d->bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return d;
}

SIM_EXPORT CFIndex CFDataGetLength(const void* ref) {
    const auto* d = static_cast<const Object*>(ref);
    return d && d->kind == Kind::Data ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

SIM_EXPORT const std::uint8_t* CFDataGetBytePtr(const void* ref) {
    const auto* d = static_cast<const Object*>(ref);
    // Points into the object itself and is valid only until the object is released.
    return d && d->kind == Kind::Data ? reinterpret_cast<const std::uint8_t*>(d->bytes.data()) : nullptr;
}

// --- CoreAudio --------------------------------------------------------------------------------------

SIM_EXPORT OSStatus AudioObjectGetPropertyDataSize(std::uint32_t object, const Address* address, std::uint32_t,
                                                   const void*, std::uint32_t* size) {
    std::lock_guard lock(model().mutex);
    if (!address || !size)
        return kParamError;
    // Comes after the argument check and before the object lookup: a call with null arguments is
    // not counted, while one for an unknown device is.
    if (const OSStatus status = injected("AudioObjectGetPropertyDataSize", address->mSelector))
        return status;
    Model& m = model();
    if (object == kSystemObject) {
        // The size includes a device due to vanish, so the listing that follows can be shorter
        // than announced, as when a device is unplugged between the two calls.
        if (address->mSelector == kDevices) {
            *size = static_cast<std::uint32_t>(m.devices.size() * sizeof(std::uint32_t));
            return 0;
        }
        if (address->mSelector == kDefaultOutput) {
            *size = sizeof(std::uint32_t);
            return 0;
        }
        return kUnknownProperty;
    }
    const Device* d = findDevice(object);
    if (!d)
        return kBadObject;
    if (address->mSelector == kStreams) {
        // A scope other than output or input gives the sum of both. A device with 1 output and 2
        // input streams answers 4, 8 or 12 bytes.
        const int streams = address->mScope == kScopeOutput  ? d->outputStreams
                            : address->mScope == kScopeInput ? d->inputStreams
                                                             : d->outputStreams + d->inputStreams;
        *size = static_cast<std::uint32_t>(streams * sizeof(std::uint32_t));
        return 0;
    }
    // The value is a string reference, so the size is that of a pointer, not of the text.
    if (address->mSelector == kName || address->mSelector == kUid) {
        *size = sizeof(void*);
        return 0;
    }
    return kUnknownProperty;
}

SIM_EXPORT OSStatus AudioObjectGetPropertyData(std::uint32_t object, const Address* address, std::uint32_t, const void*,
                                               std::uint32_t* ioSize, void* data) {
    std::lock_guard lock(model().mutex);
    if (!address || !ioSize || !data)
        return kParamError;
    if (const OSStatus status = injected("AudioObjectGetPropertyData", address->mSelector))
        return status;
    Model& m = model();
    if (object == kSystemObject) {
        if (address->mSelector == kDevices) {
            std::vector<std::uint32_t> ids;
            for (const Device& d : m.devices) {
                // With three devices, one of them vanishing, the size call says 12 bytes and this
                // listing returns 8.
                if (d.id != m.vanishing)
                    ids.push_back(d.id);
            }
            // Only one listing omits the device. It was not removed from the model, so the next
            // listing shows it again.
            m.vanishing = 0;
            // Copies no more ids than the caller's buffer holds and reports the bytes written:
            // room for 8 bytes and three ids gives the first two.
            const std::size_t fits = std::min<std::size_t>(ids.size(), *ioSize / sizeof(std::uint32_t));
            std::memcpy(data, ids.data(), fits * sizeof(std::uint32_t));
            *ioSize = static_cast<std::uint32_t>(fits * sizeof(std::uint32_t));
            return 0;
        }
        if (address->mSelector == kDefaultOutput) {
            if (*ioSize < sizeof(std::uint32_t))
                return kBadSize;
            std::memcpy(data, &m.defaultOutput, sizeof(std::uint32_t));
            *ioSize = sizeof(std::uint32_t);
            return 0;
        }
        return kUnknownProperty;
    }
    const Device* d = findDevice(object);
    if (!d)
        return kBadObject;
    // Name and uid are answered in the global scope only.
    if (address->mScope != kScopeGlobal)
        return kUnknownProperty;
    if (address->mSelector == kName || address->mSelector == kUid) {
        // Checked before the string is made; otherwise the error path would leave an object that
        // nobody releases.
        if (*ioSize < sizeof(void*))
            return kBadSize;
        // The caller owns the returned string and must release it.
        const void* string = makeString(address->mSelector == kName ? d->name : d->uid);
        // Copies the pointer, not the text, into the caller's variable.
        std::memcpy(data, &string, sizeof(void*));
        *ioSize = sizeof(void*);
        return 0;
    }
    return kUnknownProperty;
}

SIM_EXPORT OSStatus AudioObjectSetPropertyData(std::uint32_t object, const Address* address, std::uint32_t, const void*,
                                               std::uint32_t size, const void* data) {
    std::lock_guard lock(model().mutex);
    if (!address || !data)
        return kParamError;
    if (const OSStatus status = injected("AudioObjectSetPropertyData", address->mSelector))
        return status;
    Model& m = model();
    // The default output is the one property that can be written.
    if (object != kSystemObject || address->mSelector != kDefaultOutput)
        return kUnknownProperty;
    if (size != sizeof(std::uint32_t))
        return kBadSize;
    std::uint32_t id = 0;
    std::memcpy(&id, data, sizeof(id));
    const Device* d = findDevice(id);
    // A device without output streams cannot become the default, so an input-only device is
    // refused like an unknown one.
    if (!d || d->outputStreams == 0)
        return kBadObject;
    m.defaultOutput = id;
    // Counts writes, not changes: setting the current default again adds one as well.
    ++m.defaultWrites;
    return 0;
}

#ifndef LECTARO_SIM_WITHOUT_AGGREGATES
// Defining LECTARO_SIM_WITHOUT_AGGREGATES removes this symbol from the library, while the destroy
// function below stays exported.
SIM_EXPORT OSStatus AudioHardwareCreateAggregateDevice(const void* description, std::uint32_t* outDevice) {
    std::lock_guard lock(model().mutex);
    if (!description || !outDevice)
        return kParamError;
    if (const OSStatus status = injected("AudioHardwareCreateAggregateDevice"))
        return status;
    const auto* desc = static_cast<const Object*>(description);
    if (desc->kind != Kind::Dictionary)
        return kParamError;
    // Name and uid are required and must be strings; the remaining keys are optional.
    const Object* name = lookup(desc, "name");
    const Object* uid = lookup(desc, "uid");
    if (!name || !uid || name->kind != Kind::String || uid->kind != Kind::String)
        return kParamError;
    // Built aside and added to the list only at the end, so a bad sub-device entry returns an
    // error without leaving a half-made device. The id is used up all the same.
    Device d;
    d.id = model().nextId++;
    d.name = name->bytes;
    d.uid = uid->bytes;
    d.aggregate = true;
    d.inputStreams = 0;
    // Keeps the key names in the order given, so that the description a caller passed can be
    // inspected through devices().
    for (const auto& [key, value] : desc->entries)
        d.descriptionKeys.push_back(key->bytes);
    // An optional key that is absent or of another kind is ignored, and the field keeps its
    // default.
    if (const Object* master = lookup(desc, "master"); master && master->kind == Kind::String)
        d.master = master->bytes;
    if (const Object* stacked = lookup(desc, "stacked"); stacked && stacked->kind == Kind::Number)
        d.stacked = stacked->number;
    if (const Object* priv = lookup(desc, "private"); priv && priv->kind == Kind::Number)
        d.isPrivate = priv->number;
    if (const Object* subs = lookup(desc, "subdevices"); subs && subs->kind == Kind::Array) {
        for (const Object* sub : subs->items) {
            const Object* subUid = lookup(sub, "uid");
            if (!subUid || subUid->kind != Kind::String)
                return kParamError;
            // Drift correction counts as on only for the number 1; a missing key or another value
            // means off.
            const Object* drift = lookup(sub, "drift");
            d.subDevices.push_back({subUid->bytes, drift && drift->kind == Kind::Number && drift->number == 1});
        }
    }
    // An aggregate has one output stream however many sub-devices it holds. With none it has no
    // stream, and AudioObjectSetPropertyData refuses it as default output.
    d.outputStreams = d.subDevices.empty() ? 0 : 1;
    model().devices.push_back(d);
    *outDevice = d.id;
    return 0;
}
#endif

SIM_EXPORT OSStatus AudioHardwareDestroyAggregateDevice(std::uint32_t id) {
    std::lock_guard lock(model().mutex);
    if (const OSStatus status = injected("AudioHardwareDestroyAggregateDevice"))
        return status;
    const Device* d = findDevice(id);
    // Ordinary devices cannot be destroyed this way and answer like an unknown id.
    if (!d || !d->aggregate)
        return kBadObject;
    // Locks the mutex a second time on this thread, which the recursive mutex permits; d must not
    // be used after this.
    removeDevice(id);
    return 0;
}

// --- Security -----------------------------------------------------------------------------------------

SIM_EXPORT const void* const kSecClass = immortal(Kind::String, "class");
// The Security constants are immortal strings. As dictionary keys they match by text through
// lookupRef(), but this class value is compared by address in itemKey().
SIM_EXPORT const void* const kSecClassGenericPassword = immortal(Kind::String, "genp");
SIM_EXPORT const void* const kSecAttrService = immortal(Kind::String, "svce");
SIM_EXPORT const void* const kSecAttrAccount = immortal(Kind::String, "acct");
SIM_EXPORT const void* const kSecValueData = immortal(Kind::String, "v_Data");
SIM_EXPORT const void* const kSecReturnData = immortal(Kind::String, "r_Data");
SIM_EXPORT const void* const kSecMatchLimit = immortal(Kind::String, "m_Limit");
SIM_EXPORT const void* const kSecMatchLimitOne = immortal(Kind::String, "m_LimitOne");

namespace {

// The (service, account) a query names; false when it is not a generic-password query.
bool itemKey(const void* query, std::pair<std::string, std::string>& key) {
    const auto* q = static_cast<const Object*>(query);
    const Object* cls = lookupRef(q, static_cast<const Object*>(kSecClass));
    const Object* service = lookupRef(q, static_cast<const Object*>(kSecAttrService));
    const Object* account = lookupRef(q, static_cast<const Object*>(kSecAttrAccount));
    // The class must be the kSecClassGenericPassword constant itself; an equal string made by the
    // caller is not accepted. The key is written only when the whole query is valid.
    if (cls != kSecClassGenericPassword || !service || !account || service->kind != Kind::String ||
        account->kind != Kind::String)
        return false;
    key = {service->bytes, account->bytes};
    return true;
}

// Null when the attributes have no value entry or the value is not a Data object.
const Object* valueData(const void* attributes) {
    const Object* data = lookupRef(static_cast<const Object*>(attributes), static_cast<const Object*>(kSecValueData));
    return data && data->kind == Kind::Data ? data : nullptr;
}

} // namespace

SIM_EXPORT OSStatus SecItemAdd(const void* attributes, const void** result) {
    std::lock_guard lock(model().mutex);
    if (const OSStatus status = injected("SecItemAdd"))
        return status;
    std::pair<std::string, std::string> key;
    const Object* data = valueData(attributes);
    // Returning the new item is not modelled, so a non-null result is a parameter error.
    if (!itemKey(attributes, key) || !data || result)
        return kParamError;
    // An existing item keeps its value; to change it the caller has to use SecItemUpdate.
    if (model().keychain.count(key))
        return kDuplicateItem;
    model().keychain[key] = data->bytes;
    return 0;
}

SIM_EXPORT OSStatus SecItemCopyMatching(const void* query, const void** result) {
    std::lock_guard lock(model().mutex);
    if (const OSStatus status = injected("SecItemCopyMatching"))
        return status;
    std::pair<std::string, std::string> key;
    // Only class, service and account are looked at; the return and match-limit keys do not change
    // the answer.
    if (!itemKey(query, key) || !result)
        return kParamError;
    const auto it = model().keychain.find(key);
    if (it == model().keychain.end())
        return kItemNotFound;
    // A new object with its own copy of the bytes, unaffected by later updates. The caller owns it
    // and must release it.
    Object* data = make(Kind::Data);
    data->bytes = it->second;
    *result = data;
    return 0;
}

// The query names the item and attributes carries the new value. Service and account stay as they
// were, and a missing item is reported, not created.
SIM_EXPORT OSStatus SecItemUpdate(const void* query, const void* attributes) {
    std::lock_guard lock(model().mutex);
    if (const OSStatus status = injected("SecItemUpdate"))
        return status;
    std::pair<std::string, std::string> key;
    const Object* data = valueData(attributes);
    if (!itemKey(query, key) || !data)
        return kParamError;
    const auto it = model().keychain.find(key);
    if (it == model().keychain.end())
        return kItemNotFound;
    it->second = data->bytes;
    return 0;
}

SIM_EXPORT OSStatus SecItemDelete(const void* query) {
    std::lock_guard lock(model().mutex);
    if (const OSStatus status = injected("SecItemDelete"))
        return status;
    std::pair<std::string, std::string> key;
    if (!itemKey(query, key))
        return kParamError;
    // erase() returns the number of items removed, 1 or 0, so deleting the same item twice gives
    // kItemNotFound the second time.
    return model().keychain.erase(key) ? 0 : kItemNotFound;
}
