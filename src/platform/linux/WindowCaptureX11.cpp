#include "platform/PlatformFactory.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>

namespace lectaro::platform {

namespace {

// Titles longer than this are read only this far (the list shows 60 characters, the note 50).
constexpr long kMaxTitleBytes = 64 * 1024;
// The client list is read up to this many windows.
constexpr long kMaxClients = 4096;

// X protocol errors (a window destroyed between listing and capture, a window that is not
// viewable) must not end the program, which is what Xlib's default handler does. The handler is
// installed around each operation on our own connection and only notes that an error came.
bool g_xError = false;
int noteXError(Display*, XErrorEvent*) {
    g_xError = true;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : m_display(display) {
        g_xError = false;
        m_previous = XSetErrorHandler(noteXError);
    }
    ~ErrorTrap() {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Whether a request so far has failed (waits for the server's answers first).
    bool failed() {
        XSync(m_display, False);
        return g_xError;
    }

private:
    Display* m_display;
    XErrorHandler m_previous;
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p)
            XFree(p);
    }
};

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// A property of a window read whole (up to maxLongs 32-bit units); empty when absent or unreadable.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::unique_ptr<unsigned char, XFreeDeleter> data;
};

Property readProperty(Display* display, Window window, Atom name, Atom requestedType, long maxLongs) {
    Property property;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, maxLongs, False, requestedType, &property.type, &property.format,
                           &property.count, &after, &data) != Success) {
        return {};
    }
    property.data.reset(data);
    return property;
}

// _NET_WM_NAME (UTF-8) when the window has one, else WM_NAME in whatever encoding it was set.
QString windowTitle(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Property name = readProperty(display, window, netName, utf8, kMaxTitleBytes / 4);
    if (name.data && name.type == utf8 && name.format == 8 && name.count > 0)
        return QString::fromUtf8(reinterpret_cast<const char*>(name.data.get()), static_cast<qsizetype>(name.count));

    XTextProperty text{};
    if (!XGetWMName(display, window, &text) || !text.value)
        return {};
    std::unique_ptr<unsigned char, XFreeDeleter> value(text.value);
    if (text.encoding == XA_STRING && text.format == 8) // ISO Latin-1 by definition
        return QString::fromLatin1(reinterpret_cast<const char*>(text.value),
                                   static_cast<qsizetype>(std::min<unsigned long>(text.nitems, kMaxTitleBytes)));
    char** list = nullptr;
    int count = 0;
    QString title;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
        if (count > 0 && list[0])
            title = QString::fromUtf8(list[0]).left(kMaxTitleBytes);
        XFreeStringList(list);
    } else if (text.format == 8) {
        title = QString::fromUtf8(reinterpret_cast<const char*>(text.value),
                                  static_cast<qsizetype>(std::min<unsigned long>(text.nitems, kMaxTitleBytes)));
    }
    return title;
}

bool isViewable(Display* display, Window window, XWindowAttributes* attributes) {
    return XGetWindowAttributes(display, window, attributes) && attributes->map_state == IsViewable &&
           attributes->width > 0 && attributes->height > 0;
}

// The position of a colour channel in a pixel value: shift and width of its mask.
struct Channel {
    int shift = 0;
    int bits = 0;
    explicit Channel(unsigned long mask) {
        if (!mask)
            return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    unsigned char value(unsigned long pixel) const {
        if (bits == 0)
            return 0;
        const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
        return static_cast<unsigned char>(bits >= 8 ? v >> (bits - 8) : (v * 255) / ((1ul << bits) - 1));
    }
};

// Lists the clients the window manager keeps in _NET_CLIENT_LIST and captures a client's own
// pixels with XGetImage. A desktop without an EWMH window manager (or without X) lists nothing.
class X11WindowCapture final : public ports::WindowCapture {
public:
    std::vector<ports::WindowEntry> listWindows() override {
        std::vector<ports::WindowEntry> entries;
        DisplayPtr display(XOpenDisplay(nullptr));
        if (!display)
            return entries;
        ErrorTrap trap(display.get());
        const Window root = DefaultRootWindow(display.get());
        const Atom clientList = XInternAtom(display.get(), "_NET_CLIENT_LIST", False);
        Property clients = readProperty(display.get(), root, clientList, XA_WINDOW, kMaxClients);
        if (!clients.data || clients.type != XA_WINDOW || clients.format != 32)
            return entries;
        // Format-32 properties come back as an array of long, whatever the size of long.
        const auto* windows = reinterpret_cast<const unsigned long*>(clients.data.get());
        for (unsigned long i = 0; i < clients.count; ++i) {
            const Window window = windows[i];
            XWindowAttributes attributes{};
            g_xError = false;
            if (!isViewable(display.get(), window, &attributes) || trap.failed())
                continue; // unmapped, minimised, on another desktop, or already gone
            QString title = windowTitle(display.get(), window);
            if (trap.failed())
                continue;
            title = title.trimmed();
            if (!title.isEmpty())
                entries.push_back({static_cast<quint64>(window), title});
        }
        return entries;
    }

    std::optional<ports::WindowImage> captureWindow(quint64 id) override {
        DisplayPtr display(XOpenDisplay(nullptr));
        if (!display || id == 0)
            return std::nullopt;
        ErrorTrap trap(display.get());
        const auto window = static_cast<Window>(id);
        XWindowAttributes attributes{};
        if (!isViewable(display.get(), window, &attributes) || trap.failed())
            return std::nullopt;

        // XGetImage wants a rectangle of the window that lies on the screen: keep the visible part
        // of a window that hangs over a screen edge.
        int rootX = 0;
        int rootY = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display.get(), window, attributes.root, 0, 0, &rootX, &rootY, &child) ||
            trap.failed())
            return std::nullopt;
        const int screenW = WidthOfScreen(attributes.screen);
        const int screenH = HeightOfScreen(attributes.screen);
        const int left = std::max(0, -rootX);
        const int top = std::max(0, -rootY);
        const int right = std::min(attributes.width, screenW - rootX);
        const int bottom = std::min(attributes.height, screenH - rootY);
        if (right <= left || bottom <= top)
            return std::nullopt;
        const int width = right - left;
        const int height = bottom - top;

        std::unique_ptr<XImage, ImageDeleter> image(XGetImage(display.get(), window, left, top,
                                                              static_cast<unsigned>(width),
                                                              static_cast<unsigned>(height), AllPlanes, ZPixmap));
        if (!image || trap.failed())
            return std::nullopt;

        // Colour masks of the window's visual (TrueColor on every desktop of today).
        const Channel red(image->red_mask ? image->red_mask : attributes.visual->red_mask);
        const Channel green(image->green_mask ? image->green_mask : attributes.visual->green_mask);
        const Channel blue(image->blue_mask ? image->blue_mask : attributes.visual->blue_mask);
        if (red.bits == 0 || green.bits == 0 || blue.bits == 0)
            return std::nullopt;

        ports::WindowImage result;
        result.width = width;
        result.height = height;
        result.rgb.resize(static_cast<qsizetype>(width) * height * 3);
        auto* out = reinterpret_cast<unsigned char*>(result.rgb.data());
        const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(image->data) +
                              static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
            for (int x = 0; x < width; ++x) {
                unsigned long pixel = 0;
                if (fast) {
                    const unsigned char* p = row + static_cast<std::ptrdiff_t>(x) * 4;
                    pixel = static_cast<unsigned long>(p[0]) | static_cast<unsigned long>(p[1]) << 8 |
                            static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
                } else {
                    pixel = XGetPixel(image.get(), x, y);
                }
                *out++ = red.value(pixel);
                *out++ = green.value(pixel);
                *out++ = blue.value(pixel);
            }
        }
        return result;
    }
};

} // namespace

std::shared_ptr<ports::WindowCapture> createWindowCapture() {
    return std::make_shared<X11WindowCapture>();
}

} // namespace lectaro::platform
