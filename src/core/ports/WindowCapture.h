#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace lectaro::ports {

// One top-level window of the desktop as the system enumerates it.
struct WindowEntry {
    quint64 id = 0; // the window handle (Windows), the window server's number (macOS), the X11 window id
    QString title;  // as the system reports it; the capture layer tidies it for display
    bool operator==(const WindowEntry&) const = default;
};

// A captured window: rows of packed 8-bit red, green, blue pixels, top row first.
struct WindowImage {
    int width = 0;
    int height = 0;
    QByteArray rgb; // width * height * 3 bytes
};

// Lists the desktop's visible windows and captures one of them. Every platform failure is
// swallowed: listing gives an empty list, capture gives absent. Called on the UI thread.
class WindowCapture {
public:
    virtual ~WindowCapture() = default;
    // The visible windows with a non-blank title, in the order the system enumerates them.
    virtual std::vector<WindowEntry> listWindows() = 0;
    // The window's pixels; absent when it has gone, is not shown, has no area or cannot be read.
    virtual std::optional<WindowImage> captureWindow(quint64 id) = 0;
};

} // namespace lectaro::ports
