#pragma once

// The few CoreAudio, CoreFoundation and Security types, constants and functions the program uses,
// declared from their documented C signatures and resolved at run time from the framework binaries.
// Nothing here needs the system's headers, so this folder compiles on any system.

#include <QString>

#include <cstdint>
#include <mutex>

namespace lectaro::platform::mac {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using CFIndex = long;
using CFTypeRef = const void*;
using CFStringRef = const void*;
using CFDictionaryRef = const void*;
using CFArrayRef = const void*;
using CFNumberRef = const void*;
using CFDataRef = const void*;
using CFBooleanRef = const void*;
using CFAllocatorRef = const void*;
using CFStringEncoding = std::uint32_t;
using CFNumberType = CFIndex;
using Boolean = unsigned char;

struct AudioObjectPropertyAddress {
    std::uint32_t mSelector;
    std::uint32_t mScope;
    std::uint32_t mElement;
};

// A four-letter code packed with the first letter in the most significant byte.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourcc("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourcc("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr std::uint32_t kAudioDevicePropertyStreams = fourcc("stm#");
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourcc("outp");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

static_assert(kAudioHardwarePropertyDevices == 0x64657623);
static_assert(kAudioHardwarePropertyDefaultOutputDevice == 0x644F7574);
static_assert(kAudioDevicePropertyDeviceUID == 0x75696420);
static_assert(kAudioObjectPropertyScopeOutput == 0x6F757470);

// The resolved entry points of CoreAudio and CoreFoundation.
struct AudioApi {
    OSStatus (*AudioObjectGetPropertyDataSize)(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t,
                                               const void*, std::uint32_t*);
    OSStatus (*AudioObjectGetPropertyData)(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t, const void*,
                                           std::uint32_t*, void*);
    OSStatus (*AudioObjectSetPropertyData)(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t, const void*,
                                           std::uint32_t, const void*);
    OSStatus (*AudioHardwareCreateAggregateDevice)(CFDictionaryRef, AudioObjectID*);
    OSStatus (*AudioHardwareDestroyAggregateDevice)(AudioObjectID);

    void (*CFRelease)(CFTypeRef);
    CFStringRef (*CFStringCreateWithCString)(CFAllocatorRef, const char*, CFStringEncoding);
    CFIndex (*CFStringGetLength)(CFStringRef);
    Boolean (*CFStringGetCString)(CFStringRef, char*, CFIndex, CFStringEncoding);
    CFNumberRef (*CFNumberCreate)(CFAllocatorRef, CFNumberType, const void*);
    CFArrayRef (*CFArrayCreate)(CFAllocatorRef, const void**, CFIndex, const void*);
    CFDictionaryRef (*CFDictionaryCreate)(CFAllocatorRef, const void**, const void**, CFIndex, const void*,
                                          const void*);
    // The addresses of the framework's callback records, passed through as they are.
    const void* kCFTypeArrayCallBacks;
    const void* kCFTypeDictionaryKeyCallBacks;
    const void* kCFTypeDictionaryValueCallBacks;
};

// The resolved entry points of the Security framework's keychain items (and the CoreFoundation
// data and boolean calls they need).
struct KeychainApi {
    OSStatus (*SecItemAdd)(CFDictionaryRef, CFTypeRef*);
    OSStatus (*SecItemCopyMatching)(CFDictionaryRef, CFTypeRef*);
    OSStatus (*SecItemUpdate)(CFDictionaryRef, CFDictionaryRef);
    OSStatus (*SecItemDelete)(CFDictionaryRef);
    CFDataRef (*CFDataCreate)(CFAllocatorRef, const std::uint8_t*, CFIndex);
    CFIndex (*CFDataGetLength)(CFDataRef);
    const std::uint8_t* (*CFDataGetBytePtr)(CFDataRef);
    CFStringRef kSecClass;
    CFStringRef kSecClassGenericPassword;
    CFStringRef kSecAttrService;
    CFStringRef kSecAttrAccount;
    CFStringRef kSecValueData;
    CFStringRef kSecReturnData;
    CFStringRef kSecMatchLimit;
    CFStringRef kSecMatchLimitOne;
    CFBooleanRef kCFBooleanTrue;
};

// Where the framework binaries are loaded from.
struct FrameworkPaths {
    QString coreAudio;
    QString coreFoundation;
    QString security;
};

// The system's framework binaries (or, in a build against simulated frameworks, the simulation).
FrameworkPaths defaultFrameworkPaths();
// Loads the frameworks from elsewhere from now on (tests); the next use resolves afresh.
void setFrameworkPaths(const FrameworkPaths& paths);

// The resolved entry points, loading the frameworks on first use. Throws routing::DeviceError
// naming the binary or symbol when a framework cannot be loaded or lacks an entry point.
const AudioApi& audioApi();
const KeychainApi& keychainApi();

} // namespace lectaro::platform::mac
