#include "platform/PlatformFactory.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <windows.h>

#include <cstring>
#include <vector>

namespace lectaro::platform {

namespace {

BOOL CALLBACK collectWindow(HWND hwnd, LPARAM param) {
    auto* entries = reinterpret_cast<std::vector<ports::WindowEntry>*>(param);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    const int length = GetWindowTextLengthW(hwnd);
    if (length <= 0)
        return TRUE;
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(hwnd, buffer.data(), length + 1);
    if (copied <= 0)
        return TRUE;
    const QString title = QString::fromWCharArray(buffer.data(), copied).trimmed();
    if (!title.isEmpty())
        entries->push_back({static_cast<quint64>(reinterpret_cast<quintptr>(hwnd)), title});
    return TRUE; // on to the end of the enumeration
}

// Lists the visible top-level windows with EnumWindows and grabs a window's rectangle of the
// screen. The grab shows whatever is visible there at that moment, windows in front included.
class Win32WindowCapture final : public ports::WindowCapture {
public:
    std::vector<ports::WindowEntry> listWindows() override {
        std::vector<ports::WindowEntry> entries;
        if (!EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&entries)))
            return {};
        return entries;
    }

    std::optional<ports::WindowImage> captureWindow(quint64 id) override {
        const auto hwnd = reinterpret_cast<HWND>(static_cast<quintptr>(id));
        RECT rect{};
        if (!IsWindow(hwnd) || !GetWindowRect(hwnd, &rect))
            return std::nullopt;
        const int width = rect.right - rect.left;
        const int height = rect.bottom - rect.top;
        if (width <= 0 || height <= 0)
            return std::nullopt;
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen)
            return std::nullopt;
        // Window 0 is the whole desktop. Qt takes the rectangle in device-independent pixels, the
        // system gives it in physical ones.
        const double ratio = screen->devicePixelRatio() > 0 ? screen->devicePixelRatio() : 1.0;
        const QImage grab = screen
                                ->grabWindow(0, qRound(rect.left / ratio), qRound(rect.top / ratio),
                                             qRound(width / ratio), qRound(height / ratio))
                                .toImage()
                                .convertToFormat(QImage::Format_RGB888);
        if (grab.isNull() || grab.width() <= 0 || grab.height() <= 0)
            return std::nullopt;
        ports::WindowImage image;
        image.width = grab.width();
        image.height = grab.height();
        const qsizetype rowBytes = static_cast<qsizetype>(image.width) * 3;
        image.rgb.resize(rowBytes * image.height);
        for (int y = 0; y < image.height; ++y)
            std::memcpy(image.rgb.data() + rowBytes * y, grab.constScanLine(y), static_cast<std::size_t>(rowBytes));
        return image;
    }
};

} // namespace

std::shared_ptr<ports::WindowCapture> createWindowCapture() {
    return std::make_shared<Win32WindowCapture>();
}

} // namespace lectaro::platform
