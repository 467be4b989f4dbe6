// Global hotkeys on X11: each combination is grabbed on the root window through a connection of
// our own, once for every state of the lock modifiers (CapsLock, NumLock), so that it fires
// whatever the lock keys show. A grab needs no special rights; a combination that another client
// already grabbed is refused by the server (BadAccess). A thread of its own owns the connection:
// it reads the key events and makes the grabs and ungrabs the UI thread asks for, so no other
// thread ever reads from the connection and a key press that arrives while a grab is checked is
// dispatched right after, not left in xcb's queue until the next event.
//
// On a Wayland session an X11 grab sees only the keys typed into other X11 programs: there the
// desktop's global-shortcuts portal serves where it exists, and otherwise the hook reports itself
// unavailable instead of pretending to work.
#include "platform/PlatformFactory.h"
#include "platform/linux/GlobalHotkeysPortal.h"

#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lectaro::platform {

namespace {

xcb_keysym_t keysymOf(const std::string& key) {
    if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9')))
        return xcb_keysym_t(key[0]); // Latin-1 keysyms are the characters themselves
    if (key.size() >= 2 && key[0] == 'f') {
        const int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 24)
            return xcb_keysym_t(XK_F1 + (n - 1)); // F1 to F35 are consecutive
    }
    static const std::map<std::string, xcb_keysym_t> named{
        {"space", XK_space},
        {"enter", XK_Return},
        {"tab", XK_Tab},
        {"esc", XK_Escape},
        {"backspace", XK_BackSpace},
        {"delete", XK_Delete},
        {"insert", XK_Insert},
        {"home", XK_Home},
        {"end", XK_End},
        {"pageup", XK_Prior},
        {"pagedown", XK_Next},
        {"up", XK_Up},
        {"down", XK_Down},
        {"left", XK_Left},
        {"right", XK_Right},
        {"print", XK_Print},
        {"pause", XK_Pause},
        {"minus", XK_minus},
        {"equal", XK_equal},
        {"comma", XK_comma},
        {"period", XK_period},
        {"slash", XK_slash},
        {"semicolon", XK_semicolon},
        {"quote", XK_apostrophe},
        {"bracketleft", XK_bracketleft},
        {"bracketright", XK_bracketright},
        {"backslash", XK_backslash},
        {"grave", XK_grave},
    };
    const auto it = named.find(key);
    return it == named.end() ? XK_VoidSymbol : it->second;
}

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0)
        return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

class X11GlobalHotkeys final : public ports::GlobalHotkeys {
public:
    X11GlobalHotkeys() {
        if (isWaylandSession()) {
            m_reason = "Global hotkeys are not available in this Wayland session; use the buttons.";
            return;
        }
        int screenNumber = 0;
        m_conn = xcb_connect(nullptr, &screenNumber);
        if (!m_conn || xcb_connection_has_error(m_conn)) {
            m_reason = "Global hotkeys are not available: no X display.";
            return;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            m_reason = "Global hotkeys are not available: no X screen.";
            return;
        }
        m_root = it.data->root;
        loadKeyboardMapping();
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) {
            m_reason = "Global hotkeys are not available.";
            return;
        }
        m_readerRunning = true;
        m_thread = std::thread([this] { readEvents(); });
    }

    ~X11GlobalHotkeys() override {
        unregisterAll();
        if (m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            wakeReader();
            m_thread.join();
        }
        if (m_wake >= 0)
            close(m_wake);
        if (m_conn)
            xcb_disconnect(m_conn);
    }

    bool registerHotkey(const ports::KeyCombo& combo, std::function<void()> callback) override {
        if (!m_reason.empty() || !m_conn)
            return false;
        return onReader<bool>([this, &combo, &callback] { return grab(combo, std::move(callback)); });
    }

    void unregisterAll() override {
        if (!m_conn)
            return;
        onReader<int>([this] {
            ungrabAll();
            return 0;
        });
    }

    std::string unavailableReason() const override { return m_reason; }

private:
    struct Grab {
        xcb_keycode_t keycode;
        uint16_t mods;
        std::shared_ptr<std::function<void()>> callback;
    };

    // Runs `work` on the reader thread, the connection's one user, and waits for its result (a
    // round trip to the X server). Once the reader has ended (a broken connection, the end), the
    // work runs here: nothing else uses the connection then.
    template <typename Result> Result onReader(std::function<Result()> work) {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        {
            std::unique_lock lock(m_mutex);
            if (m_readerRunning) {
                m_requests.push_back([task] { (*task)(); });
                lock.unlock();
                wakeReader();
                return result.get();
            }
        }
        (*task)();
        return result.get();
    }

    void wakeReader() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
    }

    // Reader thread: the requests queued so far, in order.
    void runRequests() {
        std::deque<std::function<void()>> requests;
        {
            std::lock_guard lock(m_mutex);
            requests.swap(m_requests);
        }
        for (std::function<void()>& request : requests)
            request();
    }

    bool grab(const ports::KeyCombo& combo, std::function<void()> callback) {
        if (xcb_connection_has_error(m_conn))
            return false;
        const xcb_keycode_t keycode = keycodeOf(keysymOf(combo.key));
        if (keycode == 0)
            return false;
        uint16_t mods = 0;
        if (combo.modifiers & ports::KeyCombo::Ctrl)
            mods |= XCB_MOD_MASK_CONTROL;
        if (combo.modifiers & ports::KeyCombo::Shift)
            mods |= XCB_MOD_MASK_SHIFT;
        if (combo.modifiers & ports::KeyCombo::Alt)
            mods |= XCB_MOD_MASK_1;
        if (combo.modifiers & ports::KeyCombo::Meta)
            mods |= XCB_MOD_MASK_4;

        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t lock : lockVariants())
            cookies.push_back(xcb_grab_key_checked(m_conn, 1, m_root, uint16_t(mods | lock), keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool ok = true;
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(m_conn, cookie)) {
                ok = false;
                std::free(error);
            }
        }
        if (!ok) {
            // Releases the variants that were granted; another client's grabs stay untouched.
            for (uint16_t lock : lockVariants())
                xcb_ungrab_key(m_conn, keycode, m_root, uint16_t(mods | lock));
            xcb_flush(m_conn);
            return false;
        }
        m_grabs.push_back({keycode, mods, std::make_shared<std::function<void()>>(std::move(callback))});
        return true;
    }

    void ungrabAll() {
        std::vector<Grab> grabs;
        grabs.swap(m_grabs);
        if (grabs.empty())
            return;
        for (const Grab& g : grabs)
            for (uint16_t lock : lockVariants())
                xcb_ungrab_key(m_conn, g.keycode, m_root, uint16_t(g.mods | lock));
        // Synchronous, so that the combinations are free for a new grab when this returns.
        free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

    std::vector<uint16_t> lockVariants() const {
        std::vector<uint16_t> variants{0, XCB_MOD_MASK_LOCK};
        if (m_numLock) {
            variants.push_back(m_numLock);
            variants.push_back(uint16_t(m_numLock | XCB_MOD_MASK_LOCK));
        }
        return variants;
    }

    void loadKeyboardMapping() {
        const xcb_setup_t* setup = xcb_get_setup(m_conn);
        m_minKeycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            m_conn, xcb_get_keyboard_mapping(m_conn, setup->min_keycode, uint8_t(count)), nullptr);
        if (!reply)
            return;
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);

        // NumLock is whichever modifier the Num_Lock key is mapped to (usually Mod2).
        const xcb_keycode_t numLockCode = keycodeOf(XK_Num_Lock);
        xcb_get_modifier_mapping_reply_t* mods =
            xcb_get_modifier_mapping_reply(m_conn, xcb_get_modifier_mapping(m_conn), nullptr);
        if (!mods)
            return;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
        for (int mod = 0; mod < 8 && numLockCode; ++mod)
            for (int k = 0; k < mods->keycodes_per_modifier; ++k)
                if (codes[mod * mods->keycodes_per_modifier + k] == numLockCode)
                    m_numLock = uint16_t(1u << mod);
        std::free(mods);
    }

    // The first keycode whose unshifted or shifted symbol is the keysym; 0 when none.
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const {
        if (keysym == XK_VoidSymbol || m_perKeycode == 0)
            return 0;
        for (int column = 0; column < std::min(2, int(m_perKeycode)); ++column)
            for (size_t i = 0; i + column < m_keysyms.size(); i += m_perKeycode)
                if (m_keysyms[i + column] == keysym)
                    return xcb_keycode_t(m_minKeycode + i / m_perKeycode);
        return 0;
    }

    void readEvents() {
        pollfd fds[2] = {{xcb_get_file_descriptor(m_conn), POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            // Grabs first: their replies may bring key events along, which the loop below then
            // dispatches before sleeping again.
            runRequests();
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_conn)) {
                if ((event->response_type & 0x7f) == XCB_KEY_PRESS)
                    dispatch(*reinterpret_cast<xcb_key_press_event_t*>(event));
                std::free(event);
            }
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping || xcb_connection_has_error(m_conn)) {
                    m_readerRunning = false;
                    break;
                }
                if (!m_requests.empty())
                    continue;
            }
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = read(m_wake, &count, sizeof count);
            }
        }
        runRequests(); // asked for before the reader ended: they run here, on a connection no one else uses
    }

    void dispatch(const xcb_key_press_event_t& press) {
        const uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
        const uint16_t state = press.state & relevant;
        std::shared_ptr<std::function<void()>> callback;
        for (const Grab& g : m_grabs)
            if (g.keycode == press.detail && g.mods == state)
                callback = g.callback;
        if (callback && *callback)
            (*callback)();
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    int m_wake = -1;
    std::string m_reason;
    uint16_t m_numLock = 0;
    xcb_keycode_t m_minKeycode = 0;
    uint8_t m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_keysyms;
    std::vector<Grab> m_grabs; // the reader thread's
    std::mutex m_mutex;        // guards the three below
    std::deque<std::function<void()>> m_requests;
    bool m_readerRunning = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<ports::GlobalHotkeys> createGlobalHotkeys() {
    if (isWaylandSession())
        if (std::unique_ptr<ports::GlobalHotkeys> portal = createPortalHotkeys())
            return portal;
    return std::make_unique<X11GlobalHotkeys>();
}

} // namespace lectaro::platform
