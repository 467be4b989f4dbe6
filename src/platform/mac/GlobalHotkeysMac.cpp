// Global hotkeys on macOS through the Carbon hot-key service (RegisterEventHotKey), which needs
// neither the superuser nor an accessibility permission. Carbon is opened at run time, so this file
// includes no system header; the few types it passes are plain integers and opaque pointers. The
// hot-key events arrive on the main thread's event loop (which Qt runs), where the callbacks only
// post.
#include "platform/PlatformFactory.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace lectaro::platform {

namespace {

using OSStatus = std::int32_t;
using OpaqueRef = void*;
// Carbon takes this record by value at registration and writes it back as raw bytes in onEvent, so
// it must stay two 32-bit fields in this order, 8 bytes in all.
struct HotKeyId {
    std::uint32_t signature;
    std::uint32_t id;
};
// Handed to Carbon by address as a C record, so the field order and widths are part of the call's
// contract.
struct EventTypeSpec {
    std::uint32_t eventClass;
    std::uint32_t eventKind;
};
using EventHandler = OSStatus (*)(OpaqueRef callRef, OpaqueRef event, void* userData);

// Packs four letters with the first in the highest byte: "keyb" becomes 0x6B657962. The array of 5
// counts the closing null, so a literal of another length does not compile. Going through uint8_t
// keeps a negative char from spreading its sign into the higher bytes.
constexpr std::uint32_t fourCharCode(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

constexpr std::uint32_t kKeyboardClass = fourCharCode("keyb");
constexpr std::uint32_t kHotKeyPressedKind = 5;
constexpr std::uint32_t kDirectObjectParam = fourCharCode("----");
constexpr std::uint32_t kHotKeyIdType = fourCharCode("hkid");
// Marks the hot keys registered here; onEvent passes on events that carry another signature.
constexpr std::uint32_t kSignature = fourCharCode("Lctr");
constexpr OSStatus kNotHandled = -9874;
// Carbon's modifier bits for hot keys.
constexpr std::uint32_t kCommandBit = 1u << 8;
// The bits are combined with OR: Ctrl+Shift gives 0x1000 | 0x200 = 0x1200.
constexpr std::uint32_t kShiftBit = 1u << 9;
constexpr std::uint32_t kOptionBit = 1u << 11;
constexpr std::uint32_t kControlBit = 1u << 12;

// Virtual key codes of the ANSI keyboard layout; -1 where the Mac keyboard has no such key.
int keyCodeOf(const std::string& key) {
    // Built once, on the first call. Names match exactly and in lower case, so "a" is found and
    // "A" is not.
    static const std::map<std::string, int> codes{
        {"a", 0x00},         {"s", 0x01},         {"d", 0x02},           {"f", 0x03},     {"h", 0x04},
        {"g", 0x05},         {"z", 0x06},         {"x", 0x07},           {"c", 0x08},     {"v", 0x09},
        {"b", 0x0B},         {"q", 0x0C},         {"w", 0x0D},           {"e", 0x0E},     {"r", 0x0F},
        {"y", 0x10},         {"t", 0x11},         {"1", 0x12},           {"2", 0x13},     {"3", 0x14},
        {"4", 0x15},         {"6", 0x16},         {"5", 0x17},           {"equal", 0x18}, {"9", 0x19},
        {"7", 0x1A},         {"minus", 0x1B},     {"8", 0x1C},           {"0", 0x1D},     {"bracketright", 0x1E},
        {"o", 0x1F},         {"u", 0x20},         {"bracketleft", 0x21}, {"i", 0x22},     {"p", 0x23},
        {"enter", 0x24},     {"l", 0x25},         {"j", 0x26},           {"quote", 0x27}, {"k", 0x28},
        {"semicolon", 0x29}, {"backslash", 0x2A}, {"comma", 0x2B},       {"slash", 0x2C}, {"n", 0x2D},
        {"m", 0x2E},         {"period", 0x2F},    {"tab", 0x30},         {"space", 0x31}, {"grave", 0x32},
        {"backspace", 0x33}, {"esc", 0x35},       {"f17", 0x40},         {"f18", 0x4F},   {"f19", 0x50},
        {"f20", 0x5A},       {"f5", 0x60},        {"f6", 0x61},          {"f7", 0x62},    {"f3", 0x63},
        {"f8", 0x64},        {"f9", 0x65},        {"f11", 0x67},         {"f13", 0x69},   {"f16", 0x6A},
        {"f14", 0x6B},       {"f10", 0x6D},       {"f12", 0x6F},         {"f15", 0x71},   {"insert", 0x72},
        {"home", 0x73},      {"pageup", 0x74},    {"delete", 0x75},      {"f4", 0x76},    {"end", 0x77},
        {"f2", 0x78},        {"pagedown", 0x79},  {"f1", 0x7A},          {"left", 0x7B},  {"right", 0x7C},
        {"down", 0x7D},      {"up", 0x7E},
    };
    // Zero is a real key code (the letter a), so a missing key has to be told by a negative value
    // and callers must test for code < 0.
    const auto it = codes.find(key);
    return it == codes.end() ? -1 : it->second;
}

// Function pointers into Carbon. Their signatures are written by hand and nothing checks them
// against the library, so a change here must match the C declarations exactly.
struct Carbon {
    OpaqueRef (*getApplicationEventTarget)() = nullptr;
    OSStatus (*installEventHandler)(OpaqueRef, EventHandler, unsigned long, const EventTypeSpec*, void*,
                                    OpaqueRef*) = nullptr;
    OSStatus (*removeEventHandler)(OpaqueRef) = nullptr;
    OSStatus (*registerEventHotKey)(std::uint32_t, std::uint32_t, HotKeyId, OpaqueRef, std::uint32_t,
                                    OpaqueRef*) = nullptr;
    OSStatus (*unregisterEventHotKey)(OpaqueRef) = nullptr;
    OSStatus (*getEventParameter)(OpaqueRef, std::uint32_t, std::uint32_t, std::uint32_t*, unsigned long,
                                  unsigned long*, void*) = nullptr;

    bool load() {
        // The handle is not kept or closed, which leaves the library loaded and the pointers below
        // valid.
        void* lib = dlopen("/System/Library/Frameworks/Carbon.framework/Carbon", RTLD_LAZY | RTLD_LOCAL);
        if (!lib)
            return false;
        getApplicationEventTarget =
            reinterpret_cast<decltype(getApplicationEventTarget)>(dlsym(lib, "GetApplicationEventTarget"));
        installEventHandler = reinterpret_cast<decltype(installEventHandler)>(dlsym(lib, "InstallEventHandler"));
        removeEventHandler = reinterpret_cast<decltype(removeEventHandler)>(dlsym(lib, "RemoveEventHandler"));
        registerEventHotKey = reinterpret_cast<decltype(registerEventHotKey)>(dlsym(lib, "RegisterEventHotKey"));
        unregisterEventHotKey = reinterpret_cast<decltype(unregisterEventHotKey)>(dlsym(lib, "UnregisterEventHotKey"));
        getEventParameter = reinterpret_cast<decltype(getEventParameter)>(dlsym(lib, "GetEventParameter"));
        // All or nothing: one missing symbol makes the whole service unavailable, so code that
        // runs after a successful load needs no null checks on single pointers.
        return getApplicationEventTarget && installEventHandler && removeEventHandler && registerEventHotKey &&
               unregisterEventHotKey && getEventParameter;
    }
};

class MacGlobalHotkeys final : public ports::GlobalHotkeys {
public:
    // Does not throw on failure. It leaves m_handler null, which makes registerHotkey refuse
    // everything, and puts a text for the user in m_reason.
    MacGlobalHotkeys() {
        if (!m_carbon.load()) {
            m_reason = "Global hotkeys are not available: the system's hot-key service could not be loaded.";
            return;
        }
        const EventTypeSpec pressed{kKeyboardClass, kHotKeyPressedKind};
        // One handler serves all hot keys, and onEvent tells them apart by id. Carbon keeps the
        // raw this pointer as user data, so the object must stay at its address while the handler
        // is installed.
        if (m_carbon.installEventHandler(m_carbon.getApplicationEventTarget(), &MacGlobalHotkeys::onEvent, 1, &pressed,
                                         this, &m_handler) != 0) {
            m_handler = nullptr;
            m_reason = "Global hotkeys are not available.";
        }
    }

    // Hot keys go first, then the handler, so no event can reach the object once it is gone. After
    // a failed load the map is empty and m_handler is null, so neither step calls through a null
    // pointer.
    ~MacGlobalHotkeys() override {
        unregisterAll();
        if (m_handler)
            m_carbon.removeEventHandler(m_handler);
    }

    // Returns false, with nothing stored, when the service is unavailable, the key has no code or
    // the system refuses. The callback is taken over only on success.
    bool registerHotkey(const ports::KeyCombo& combo, std::function<void()> callback) override {
        const int code = keyCodeOf(combo.key);
        if (!m_handler || code < 0)
            return false;
        // Translates the program's own modifier flags to Carbon's bits; Meta is the Command key
        // and Alt is Option.
        std::uint32_t modifiers = 0;
        if (combo.modifiers & ports::KeyCombo::Ctrl)
            modifiers |= kControlBit;
        if (combo.modifiers & ports::KeyCombo::Shift)
            modifiers |= kShiftBit;
        if (combo.modifiers & ports::KeyCombo::Alt)
            modifiers |= kOptionBit;
        if (combo.modifiers & ports::KeyCombo::Meta)
            modifiers |= kCommandBit;
        // The number is used up even if registration fails, so an id is not handed out a second
        // time: after a refusal of 1, the next attempt uses 2.
        const std::uint32_t id = m_nextId++;
        OpaqueRef ref = nullptr;
        // Refused (an error status) when another program holds the combination.
        if (m_carbon.registerEventHotKey(std::uint32_t(code), modifiers, HotKeyId{kSignature, id},
                                         m_carbon.getApplicationEventTarget(), 0, &ref) != 0 ||
            !ref)
            return false;
        // The ref is what unregisterAll needs later; the id is the key under which onEvent finds
        // the callback.
        m_hotkeys[id] = {ref, std::move(callback)};
        return true;
    }

    // The object stays usable afterwards: the handler remains installed and new hot keys can be
    // registered.
    void unregisterAll() override {
        for (auto& entry : m_hotkeys)
            m_carbon.unregisterEventHotKey(entry.second.ref);
        m_hotkeys.clear();
    }

    std::string unavailableReason() const override { return m_reason; }

private:
    struct HotKey {
        OpaqueRef ref;
        std::function<void()> callback;
    };

    // Static because Carbon calls a plain C function; the object comes back through userData. The
    // id in the event is looked up in m_hotkeys, and whatever does not belong here is answered
    // with kNotHandled so that other handlers can have it.
    static OSStatus onEvent(OpaqueRef, OpaqueRef event, void* userData) {
        auto* self = static_cast<MacGlobalHotkeys*>(userData);
        HotKeyId id{};
        if (self->m_carbon.getEventParameter(event, kDirectObjectParam, kHotKeyIdType, nullptr, sizeof id, nullptr,
                                             &id) != 0 ||
            id.signature != kSignature)
            return kNotHandled;
        // An event may still name a hot key that was just unregistered. Since ids are not reused,
        // it finds no entry instead of running another key's callback.
        const auto it = self->m_hotkeys.find(id.id);
        if (it == self->m_hotkeys.end())
            return kNotHandled;
        // Calling an empty std::function would throw, so a hot key without a callback is simply
        // counted as handled. The callback runs while its map entry is in use, so it must not call
        // unregisterAll directly.
        if (it->second.callback)
            it->second.callback();
        return 0;
    }

    Carbon m_carbon;
    // Null means the service is unavailable; registerHotkey and the destructor both rely on this.
    OpaqueRef m_handler = nullptr;
    std::string m_reason;
    // Not reset by unregisterAll, which keeps old and new ids apart.
    std::uint32_t m_nextId = 1;
    std::map<std::uint32_t, HotKey> m_hotkeys;
};

} // namespace

// Returns an object even when hot keys cannot work; the caller learns that from unavailableReason.
std::unique_ptr<ports::GlobalHotkeys> createGlobalHotkeys() {
    return std::make_unique<MacGlobalHotkeys>();
}

} // namespace lectaro::platform
