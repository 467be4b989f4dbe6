#include "platform/PlatformFactory.h"

#include <QWindow>

#include <windows.h>

namespace lectaro::platform {

namespace {
// Flashes the overlay's frame window once (caption and taskbar button inverted).
class FlashWindowAttention final : public ports::WindowAttention {
public:
    void requestAttention(QObject* window) override {
        auto* w = qobject_cast<QWindow*>(window);
        if (!w)
            return;
        HWND hwnd = reinterpret_cast<HWND>(w->winId());
        if (HWND root = GetAncestor(hwnd, GA_ROOT))
            hwnd = root;
        FlashWindow(hwnd, TRUE);
    }
};
} // namespace

std::shared_ptr<ports::WindowAttention> createWindowAttention() {
    return std::make_shared<FlashWindowAttention>();
}

} // namespace lectaro::platform
