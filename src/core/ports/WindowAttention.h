#pragma once

#include <QObject>

namespace lectaro::ports {

// Draws the user's attention to the program's window when an answer has arrived: the taskbar
// flash on Windows, bringing the application to the front on macOS, the urgency hint on Linux.
// Every failure is ignored.
class WindowAttention {
public:
    virtual ~WindowAttention() = default;
    // `window` is the overlay's top-level QWindow (passed as a QObject: the core knows no GUI types).
    virtual void requestAttention(QObject* window) = 0;
};

} // namespace lectaro::ports
