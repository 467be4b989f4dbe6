#include "platform/PlatformFactory.h"

#include <QWindow>

namespace lectaro::platform {

namespace {
// The window manager marks a window whose urgency hint is set (a blinking taskbar entry, a badge)
// until the user activates it.
class UrgencyHintAttention final : public ports::WindowAttention {
public:
    void requestAttention(QObject* window) override {
        if (auto* w = qobject_cast<QWindow*>(window))
            w->alert(0);
    }
};
} // namespace

std::shared_ptr<ports::WindowAttention> createWindowAttention() {
    return std::make_shared<UrgencyHintAttention>();
}

} // namespace lectaro::platform
