#pragma once

#include <functional>
#include <string>

// Plain C++ only: the Windows and macOS backends include nothing else from the project.
namespace lectaro::ports {

// A key combination in a system-neutral form: modifier bits and one key by its canonical name
// ("a" to "z", "0" to "9", "f1" to "f24", "space", "enter", "tab", "esc", "backspace", "delete",
// "insert", "home", "end", "pageup", "pagedown", "up", "down", "left", "right", "print", "pause",
// and the punctuation keys "minus", "equal", "comma", "period", "slash", "semicolon", "quote",
// "bracketleft", "bracketright", "backslash", "grave").
struct KeyCombo {
    enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Meta = 8 }; // Meta: win, cmd or super
    unsigned modifiers = 0;
    std::string key;
    bool operator==(const KeyCombo&) const = default;
};

// System-wide key combinations. Callbacks run on the backend's own thread (or the system's event
// thread) and must do nothing but post to the UI thread. Register and remove are called from the
// UI thread only.
class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;

    // Grabs the combination; false when the system refuses it (taken by another program, a key
    // this keyboard lacks, no hook in this session). A refused combination leaves nothing behind.
    virtual bool registerHotkey(const KeyCombo& combo, std::function<void()> callback) = 0;
    // Releases every combination this object registered; failures are ignored.
    virtual void unregisterAll() = 0;
    // Empty when global hotkeys can work in this session; otherwise a sentence for the user.
    virtual std::string unavailableReason() const { return {}; }
    // Called (on the thread that made this object) when a hook that seemed available finds out
    // later that it is not, as when the desktop's portal, asked without waiting, never answers;
    // unavailableReason() then says why.
    virtual void setUnavailableHandler(std::function<void()> handler) { (void)handler; }
};

} // namespace lectaro::ports
