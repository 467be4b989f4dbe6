/*
 * Opens the framework binaries with dlopen and fills two tables of function pointers and
 * constants, one for audio and one for the keychain. Each table is built on its first request and
 * then handed out by reference from shared state guarded by one mutex. A failed load throws and
 * caches nothing, so the next request tries again. Changing the paths drops both tables.
 */
#include "platform/mac/MacFrameworks.h"

#include "core/routing/OutputDevices.h"

#include <dlfcn.h>

#include <optional>

namespace lectaro::platform::mac {

namespace {

// An empty optional means "not resolved yet". The tables fill independently, so audio can work
// where the Security framework is missing.
struct Loaded {
    FrameworkPaths paths = defaultFrameworkPaths();
    std::optional<AudioApi> audio;
    std::optional<KeychainApi> keychain;
};

// A local static is created on first use, under the language's own locking, so it is ready even
// for callers that run during static initialisation.
std::mutex& loadMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold loadMutex() for as long as they use the returned state.
Loaded& loaded() {
    static Loaded state;
    return state;
}

// The handles stay open for the life of the process: the entry points are used until exit.
void* openFramework(const QString& path) {
    // RTLD_NOW binds the library's functions here, so an unusable binary fails at this point and
    // not at a later call. RTLD_LOCAL keeps its symbols out of the global scope; they are reached
    // through the handle.
    void* handle = ::dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw routing::DeviceError("cannot load " + path.toStdString() + ": " + (reason ? reason : "unknown error"));
    }
    return handle;
}

// T is deduced from the table field, so the symbol is cast to whatever type the field declares.
// Only the name is checked at run time; a wrong signature in the header would go unnoticed here.
template <typename T> void resolve(void* handle, const QString& path, const char* name, T& target) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol)
        throw routing::DeviceError(path.toStdString() + " lacks " + name);
    target = reinterpret_cast<T>(symbol);
}

// A framework variable holding an object reference: the symbol is the variable's address.
void resolveRef(void* handle, const QString& path, const char* name, const void*& target) {
    // One more level of indirection than a function: dlsym gives the address of the variable, and
    // the reference is read out of it once, at load.
    const void* const* variable = nullptr;
    resolve(handle, path, name, variable);
    target = *variable;
}

// The name serves as both symbol string and field name, so a table field must be spelled exactly
// like the framework's symbol.
#define LECTARO_RESOLVE(handle, path, api, name) resolve(handle, path, #name, api.name)
#define LECTARO_RESOLVE_REF(handle, path, api, name) resolveRef(handle, path, #name, api.name)

} // namespace

FrameworkPaths defaultFrameworkPaths() {
#ifdef LECTARO_MAC_FRAMEWORKS
    // A build against the simulated frameworks: one library plays all three.
    const QString simulated = QStringLiteral(LECTARO_MAC_FRAMEWORKS);
    return {simulated, simulated, simulated};
#else
    return {QStringLiteral("/System/Library/Frameworks/CoreAudio.framework/CoreAudio"),
            QStringLiteral("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"),
            QStringLiteral("/System/Library/Frameworks/Security.framework/Security")};
#endif
}

// References from earlier audioApi() or keychainApi() calls point into the tables dropped here, so
// they must not be used afterwards. Libraries already opened stay open.
void setFrameworkPaths(const FrameworkPaths& paths) {
    std::lock_guard lock(loadMutex());
    loaded().paths = paths;
    loaded().audio.reset();
    loaded().keychain.reset();
}

const AudioApi& audioApi() {
    std::lock_guard lock(loadMutex());
    Loaded& state = loaded();
    if (state.audio)
        return *state.audio;
    // Filled as a local and stored only when complete. If a symbol is missing, the exception
    // leaves state.audio empty and no half-filled table is ever seen.
    AudioApi api{};
    const QString& ca = state.paths.coreAudio;
    void* audio = openFramework(ca);
    LECTARO_RESOLVE(audio, ca, api, AudioObjectGetPropertyDataSize);
    LECTARO_RESOLVE(audio, ca, api, AudioObjectGetPropertyData);
    LECTARO_RESOLVE(audio, ca, api, AudioObjectSetPropertyData);
    LECTARO_RESOLVE(audio, ca, api, AudioHardwareCreateAggregateDevice);
    LECTARO_RESOLVE(audio, ca, api, AudioHardwareDestroyAggregateDevice);
    const QString& cf = state.paths.coreFoundation;
    void* foundation = openFramework(cf);
    LECTARO_RESOLVE(foundation, cf, api, CFRelease);
    LECTARO_RESOLVE(foundation, cf, api, CFStringCreateWithCString);
    LECTARO_RESOLVE(foundation, cf, api, CFStringGetLength);
    LECTARO_RESOLVE(foundation, cf, api, CFStringGetCString);
    LECTARO_RESOLVE(foundation, cf, api, CFNumberCreate);
    LECTARO_RESOLVE(foundation, cf, api, CFArrayCreate);
    LECTARO_RESOLVE(foundation, cf, api, CFDictionaryCreate);
    // Resolved like a function because the address of the callback record is itself what
    // CFArrayCreate expects; resolveRef would read the record's first bytes instead.
    LECTARO_RESOLVE(foundation, cf, api, kCFTypeArrayCallBacks);
    LECTARO_RESOLVE(foundation, cf, api, kCFTypeDictionaryKeyCallBacks);
    LECTARO_RESOLVE(foundation, cf, api, kCFTypeDictionaryValueCallBacks);
    state.audio = api;
    return *state.audio;
}

const KeychainApi& keychainApi() {
    // The mutex is not recursive, so audioApi() must not be called from here; that would deadlock.
    std::lock_guard lock(loadMutex());
    Loaded& state = loaded();
    if (state.keychain)
        return *state.keychain;
    KeychainApi api{};
    const QString& sec = state.paths.security;
    void* security = openFramework(sec);
    LECTARO_RESOLVE(security, sec, api, SecItemAdd);
    LECTARO_RESOLVE(security, sec, api, SecItemCopyMatching);
    LECTARO_RESOLVE(security, sec, api, SecItemUpdate);
    LECTARO_RESOLVE(security, sec, api, SecItemDelete);
    // These constants are object references held in variables, hence the extra read through
    // resolveRef. They belong to the framework and are not released.
    LECTARO_RESOLVE_REF(security, sec, api, kSecClass);
    LECTARO_RESOLVE_REF(security, sec, api, kSecClassGenericPassword);
    LECTARO_RESOLVE_REF(security, sec, api, kSecAttrService);
    LECTARO_RESOLVE_REF(security, sec, api, kSecAttrAccount);
    LECTARO_RESOLVE_REF(security, sec, api, kSecValueData);
    LECTARO_RESOLVE_REF(security, sec, api, kSecReturnData);
    LECTARO_RESOLVE_REF(security, sec, api, kSecMatchLimit);
    LECTARO_RESOLVE_REF(security, sec, api, kSecMatchLimitOne);
    const QString& cf = state.paths.coreFoundation;
    // If audioApi() has opened the same binary already, dlopen returns the existing handle and
    // does not load it twice.
    void* foundation = openFramework(cf);
    LECTARO_RESOLVE(foundation, cf, api, CFDataCreate);
    LECTARO_RESOLVE(foundation, cf, api, CFDataGetLength);
    LECTARO_RESOLVE(foundation, cf, api, CFDataGetBytePtr);
    LECTARO_RESOLVE_REF(foundation, cf, api, kCFBooleanTrue);
    state.keychain = api;
    return *state.keychain;
}

} // namespace lectaro::platform::mac
