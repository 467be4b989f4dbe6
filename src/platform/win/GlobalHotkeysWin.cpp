// Global hotkeys on Windows through RegisterHotKey. A hot key belongs to the thread that registers
// it and arrives as WM_HOTKEY in that thread's message queue, so one thread of our own registers,
// removes and receives them; the UI thread hands it each request and waits for the answer (a
// call into user32 on this machine, no I/O).
#include "platform/PlatformFactory.h"

#include <windows.h>

#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace lectaro::platform {

namespace {

constexpr UINT kNoRepeat = 0x4000; // MOD_NOREPEAT: a held key does not fire again
constexpr UINT kRegisterMessage = WM_APP + 1;
constexpr UINT kUnregisterMessage = WM_APP + 2;

UINT virtualKeyOf(const std::string& key) {
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z')
        return UINT('A' + (key[0] - 'a'));
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9')
        return UINT(key[0]);
    if (key.size() >= 2 && key[0] == 'f') {
        const int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 24)
            return UINT(VK_F1 + (n - 1));
    }
    static const std::map<std::string, UINT> named{
        {"space", VK_SPACE},       {"enter", VK_RETURN},       {"tab", VK_TAB},         {"esc", VK_ESCAPE},
        {"backspace", VK_BACK},    {"delete", VK_DELETE},      {"insert", VK_INSERT},   {"home", VK_HOME},
        {"end", VK_END},           {"pageup", VK_PRIOR},       {"pagedown", VK_NEXT},   {"up", VK_UP},
        {"down", VK_DOWN},         {"left", VK_LEFT},          {"right", VK_RIGHT},     {"print", VK_SNAPSHOT},
        {"pause", VK_PAUSE},       {"minus", VK_OEM_MINUS},    {"equal", VK_OEM_PLUS},  {"comma", VK_OEM_COMMA},
        {"period", VK_OEM_PERIOD}, {"slash", VK_OEM_2},        {"semicolon", VK_OEM_1}, {"quote", VK_OEM_7},
        {"bracketleft", VK_OEM_4}, {"bracketright", VK_OEM_6}, {"backslash", VK_OEM_5}, {"grave", VK_OEM_3},
    };
    const auto it = named.find(key);
    return it == named.end() ? 0 : it->second;
}

struct RegisterRequest {
    UINT modifiers;
    UINT key;
    std::function<void()> callback;
    std::promise<bool> done;
};

class WinGlobalHotkeys final : public ports::GlobalHotkeys {
public:
    WinGlobalHotkeys() {
        std::promise<DWORD> started;
        std::future<DWORD> id = started.get_future();
        m_thread = std::thread([this, &started] { run(started); });
        m_threadId = id.get();
    }

    ~WinGlobalHotkeys() override {
        unregisterAll();
        if (m_threadId)
            PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        if (m_thread.joinable())
            m_thread.join();
    }

    bool registerHotkey(const ports::KeyCombo& combo, std::function<void()> callback) override {
        const UINT key = virtualKeyOf(combo.key);
        if (!key || !m_threadId)
            return false;
        UINT modifiers = kNoRepeat;
        if (combo.modifiers & ports::KeyCombo::Ctrl)
            modifiers |= MOD_CONTROL;
        if (combo.modifiers & ports::KeyCombo::Shift)
            modifiers |= MOD_SHIFT;
        if (combo.modifiers & ports::KeyCombo::Alt)
            modifiers |= MOD_ALT;
        if (combo.modifiers & ports::KeyCombo::Meta)
            modifiers |= MOD_WIN;
        auto* request = new RegisterRequest{modifiers, key, std::move(callback), {}};
        std::future<bool> done = request->done.get_future();
        if (!PostThreadMessageW(m_threadId, kRegisterMessage, 0, reinterpret_cast<LPARAM>(request))) {
            delete request;
            return false;
        }
        return done.get();
    }

    void unregisterAll() override {
        if (!m_threadId)
            return;
        auto* done = new std::promise<void>;
        std::future<void> finished = done->get_future();
        if (!PostThreadMessageW(m_threadId, kUnregisterMessage, 0, reinterpret_cast<LPARAM>(done))) {
            delete done;
            return;
        }
        finished.wait();
    }

private:
    void run(std::promise<DWORD>& started) {
        MSG msg;
        // Creates this thread's message queue before anyone posts to it.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        started.set_value(GetCurrentThreadId());
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_HOTKEY) {
                const auto it = m_callbacks.find(int(msg.wParam));
                if (it != m_callbacks.end() && it->second)
                    it->second();
            } else if (msg.message == kRegisterMessage) {
                auto* request = reinterpret_cast<RegisterRequest*>(msg.lParam);
                const int id = m_nextId++;
                const bool ok = RegisterHotKey(nullptr, id, request->modifiers, request->key) != 0;
                if (ok)
                    m_callbacks[id] = std::move(request->callback);
                request->done.set_value(ok);
                delete request;
            } else if (msg.message == kUnregisterMessage) {
                for (const auto& entry : m_callbacks)
                    UnregisterHotKey(nullptr, entry.first);
                m_callbacks.clear();
                auto* done = reinterpret_cast<std::promise<void>*>(msg.lParam);
                done->set_value();
                delete done;
            }
        }
        for (const auto& entry : m_callbacks)
            UnregisterHotKey(nullptr, entry.first);
    }

    std::thread m_thread;
    DWORD m_threadId = 0;
    int m_nextId = 1;                                 // hook thread only
    std::map<int, std::function<void()>> m_callbacks; // hook thread only
};

} // namespace

std::unique_ptr<ports::GlobalHotkeys> createGlobalHotkeys() {
    return std::make_unique<WinGlobalHotkeys>();
}

} // namespace lectaro::platform
