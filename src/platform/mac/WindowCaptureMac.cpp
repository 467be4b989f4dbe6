/*
 * Lists the windows on screen and copies the pixels of one of them into packed RGB, calling Quartz
 * and CoreFoundation through pointers looked up at run time. One shared table holds those
 * pointers; both operations fetch it first and give an empty result unless its ok flag is set. The
 * id in a listed entry is the window number that the capture later takes. Objects from Copy and
 * Create calls are owned here and released by a scope holder, while those read out of an array,
 * dictionary or image are only borrowed.
 */
#include "platform/PlatformFactory.h"

#include <QString>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lectaro::platform {

namespace {

// The Quartz window services and the CoreFoundation calls they need, resolved at run time so
// that no framework header is needed and a missing framework only means "no windows".
// Types and constants as Apple documents them for 64-bit macOS.
using CFTypeRef = const void*;
using CFIndex = long;
using CGFloat = double;
using CGWindowID = std::uint32_t;
using CGWindowListOption = std::uint32_t;
using CGWindowImageOption = std::uint32_t;
// These structs are passed to the system by value, so field order and the 8-byte CGFloat must
// match its ABI; a CGRect is four doubles, 32 bytes.
struct CGPoint {
    CGFloat x;
    CGFloat y;
};
struct CGSize {
    CGFloat width;
    CGFloat height;
};
struct CGRect {
    CGPoint origin;
    CGSize size;
};

// The options are bits to be combined: the listing passes 1 | 16 = 17, the capture passes 8 alone.
constexpr CGWindowListOption kOnScreenOnly = 1u << 0;           // kCGWindowListOptionOnScreenOnly
constexpr CGWindowListOption kIncludingWindow = 1u << 3;        // kCGWindowListOptionIncludingWindow
constexpr CGWindowListOption kExcludeDesktopElements = 1u << 4; // kCGWindowListExcludeDesktopElements
constexpr CGWindowImageOption kBoundsIgnoreFraming = 1u << 0;   // kCGWindowImageBoundsIgnoreFraming
constexpr CGWindowID kNullWindowID = 0;                         // kCGNullWindowID
// Must stay paired with the std::int64_t that number() passes, since CFNumberGetValue writes
// through an untyped pointer.
constexpr int kCFNumberSInt64Type = 4;
constexpr std::uint32_t kCFStringEncodingUTF8 = 0x08000100;

struct Quartz {
    void* coreGraphics = nullptr;
    void* coreFoundation = nullptr;

    // The compiler cannot check these signatures against the frameworks, because bind() casts from
    // void*; a wrong one shows only when called.
    CFTypeRef (*copyWindowInfo)(CGWindowListOption, CGWindowID) = nullptr;
    CFTypeRef (*createImage)(CGRect, CGWindowListOption, CGWindowID, CGWindowImageOption) = nullptr;
    std::size_t (*imageWidth)(CFTypeRef) = nullptr;
    std::size_t (*imageHeight)(CFTypeRef) = nullptr;
    std::size_t (*imageBytesPerRow)(CFTypeRef) = nullptr;
    CFTypeRef (*imageDataProvider)(CFTypeRef) = nullptr;
    CFTypeRef (*providerCopyData)(CFTypeRef) = nullptr;
    // These four are data symbols, not functions. dlsym gives the address of the constant, so a
    // use needs one more dereference, as in *q.keyName.
    const CGRect* rectNull = nullptr;
    const CFTypeRef* keyOwnerName = nullptr;
    const CFTypeRef* keyName = nullptr;
    const CFTypeRef* keyNumber = nullptr;

    void (*release)(CFTypeRef) = nullptr;
    CFIndex (*arrayCount)(CFTypeRef) = nullptr;
    CFTypeRef (*arrayValue)(CFTypeRef, CFIndex) = nullptr;
    CFTypeRef (*dictValue)(CFTypeRef, CFTypeRef) = nullptr;
    CFIndex (*stringLength)(CFTypeRef) = nullptr;
    CFIndex (*stringMaxSize)(CFIndex, std::uint32_t) = nullptr;
    unsigned char (*stringCString)(CFTypeRef, char*, CFIndex, std::uint32_t) = nullptr;
    unsigned char (*numberValue)(CFTypeRef, int, void*) = nullptr;
    CFIndex (*dataLength)(CFTypeRef) = nullptr;
    const std::uint8_t* (*dataBytes)(CFTypeRef) = nullptr;

    // True only when both libraries opened and all symbols were found; the pointers may be called
    // only then.
    bool ok = false;

    // T is deduced from the slot, so the same code serves function pointers and pointers to
    // constants.
    template <typename T> bool bind(void* library, T& slot, const char* name) {
        slot = reinterpret_cast<T>(dlsym(library, name));
        return slot != nullptr;
    }

    // The library handles are never closed, because the pointers taken from them stay in use for
    // the life of the process.
    Quartz() {
        coreGraphics = dlopen("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics", RTLD_LAZY);
        coreFoundation = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY);
        if (!coreGraphics || !coreFoundation)
            return;
        // The chain stops at the first missing symbol, leaving the later slots null and ok false.
        ok = bind(coreGraphics, copyWindowInfo, "CGWindowListCopyWindowInfo") &&
             bind(coreGraphics, createImage, "CGWindowListCreateImage") &&
             bind(coreGraphics, imageWidth, "CGImageGetWidth") && bind(coreGraphics, imageHeight, "CGImageGetHeight") &&
             bind(coreGraphics, imageBytesPerRow, "CGImageGetBytesPerRow") &&
             bind(coreGraphics, imageDataProvider, "CGImageGetDataProvider") &&
             bind(coreGraphics, providerCopyData, "CGDataProviderCopyData") &&
             bind(coreGraphics, rectNull, "CGRectNull") && bind(coreGraphics, keyOwnerName, "kCGWindowOwnerName") &&
             bind(coreGraphics, keyName, "kCGWindowName") && bind(coreGraphics, keyNumber, "kCGWindowNumber") &&
             bind(coreFoundation, release, "CFRelease") && bind(coreFoundation, arrayCount, "CFArrayGetCount") &&
             bind(coreFoundation, arrayValue, "CFArrayGetValueAtIndex") &&
             bind(coreFoundation, dictValue, "CFDictionaryGetValue") &&
             bind(coreFoundation, stringLength, "CFStringGetLength") &&
             bind(coreFoundation, stringMaxSize, "CFStringGetMaximumSizeForEncoding") &&
             bind(coreFoundation, stringCString, "CFStringGetCString") &&
             bind(coreFoundation, numberValue, "CFNumberGetValue") &&
             bind(coreFoundation, dataLength, "CFDataGetLength") && bind(coreFoundation, dataBytes, "CFDataGetBytePtr");
    }

    // A CFString value of the dictionary as text; "" when absent.
    QString text(CFTypeRef dictionary, CFTypeRef key) const {
        // CFDictionaryGetValue lends the value without a new reference, so it must not be released
        // here.
        CFTypeRef value = dictValue(dictionary, key);
        if (!value)
            return {};
        // The length counts UTF-16 units and the maximum is the worst case in bytes without the
        // terminator, hence the + 1. Five units need at most 15 bytes in UTF-8, so size is 16. An
        // empty string gives 1, and a kCFNotFound (-1) result gives 0; the next check catches
        // both.
        const CFIndex size = stringMaxSize(stringLength(value), kCFStringEncodingUTF8) + 1;
        if (size <= 1)
            return {};
        std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
        if (!stringCString(value, buffer.data(), size, kCFStringEncodingUTF8))
            return {};
        return QString::fromUtf8(buffer.data());
    }

    // Gives 0 when the key is absent or the value cannot be converted to 64 bits without loss.
    std::int64_t number(CFTypeRef dictionary, CFTypeRef key) const {
        CFTypeRef value = dictValue(dictionary, key);
        std::int64_t result = 0;
        if (!value || !numberValue(value, kCFNumberSInt64Type, &result))
            return 0;
        return result;
    }
};

// Releases a CoreFoundation object right after use.
class CFHolder {
public:
    // Takes over one reference to the object, which may be null. The table is kept by reference
    // and must outlive the holder.
    CFHolder(const Quartz& quartz, CFTypeRef object) : m_quartz(quartz), m_object(object) {}
    ~CFHolder() {
        // CFRelease must not be given null.
        if (m_object)
            m_quartz.release(m_object);
    }
    // A copy would release the same reference a second time.
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    CFTypeRef get() const { return m_object; }

private:
    const Quartz& m_quartz;
    CFTypeRef m_object;
};

// Loaded once, on first use. A failed load is remembered too and is not tried again.
const Quartz& quartz() {
    static const Quartz instance;
    return instance;
}

// Lists the on-screen windows of the window server and captures one window's own content (also
// where other windows cover it) with the Quartz window services.
class QuartzWindowCapture final : public ports::WindowCapture {
public:
    std::vector<ports::WindowEntry> listWindows() override {
        std::vector<ports::WindowEntry> entries;
        const Quartz& q = quartz();
        if (!q.ok)
            return entries;
        CFHolder list(q, q.copyWindowInfo(kOnScreenOnly | kExcludeDesktopElements, kNullWindowID));
        if (!list.get())
            return entries;
        const CFIndex count = q.arrayCount(list.get());
        for (CFIndex i = 0; i < count; ++i) {
            // The entry belongs to the array and is valid only while list is alive.
            CFTypeRef info = q.arrayValue(list.get(), i);
            if (!info)
                continue;
            const QString owner = q.text(info, *q.keyOwnerName);
            const QString name = q.text(info, *q.keyName);
            const std::int64_t number = q.number(info, *q.keyNumber);
            // Owner "Editor" with name "draft.txt" gives both joined by a dash; without a name the
            // title is "Editor". An entry with neither is skipped below.
            const QString title = name.isEmpty() ? owner : owner + QStringLiteral(" \u2014 ") + name;
            if (!title.trimmed().isEmpty())
                entries.push_back({static_cast<quint64>(number), title});
        }
        return entries;
    }

    std::optional<ports::WindowImage> captureWindow(quint64 id) override {
        const Quartz& q = quartz();
        if (!q.ok)
            return std::nullopt;
        // The null rectangle asks for the window's own bounds, and the framing option leaves out
        // the shadow around it.
        CFHolder image(q,
                       q.createImage(*q.rectNull, kIncludingWindow, static_cast<CGWindowID>(id), kBoundsIgnoreFraming));
        if (!image.get())
            return std::nullopt;
        const std::size_t width = q.imageWidth(image.get());
        const std::size_t height = q.imageHeight(image.get());
        const std::size_t stride = q.imageBytesPerRow(image.get());
        // Refuses rows too short for 4 bytes per pixel. Ruling out height 0 also keeps height - 1
        // below from wrapping around.
        if (width == 0 || height == 0 || stride < width * 4)
            return std::nullopt;
        CFTypeRef provider = q.imageDataProvider(image.get()); // owned by the image
        if (!provider)
            return std::nullopt;
        CFHolder data(q, q.providerCopyData(provider));
        // The last row need not carry its padding. For 100 x 50 pixels with a stride of 448 the
        // minimum is 448 * 49 + 400 = 22352 bytes, not 22400.
        if (!data.get() || static_cast<std::size_t>(q.dataLength(data.get())) < stride * (height - 1) + width * 4)
            return std::nullopt;
        const std::uint8_t* bytes = q.dataBytes(data.get());
        if (!bytes)
            return std::nullopt;

        // Rows of 4-byte pixels in the order blue, green, red, alpha; alpha is dropped.
        ports::WindowImage result;
        result.width = static_cast<int>(width);
        result.height = static_cast<int>(height);
        // The output has no row padding: 100 x 50 pixels take 15000 bytes, exactly what the loops
        // below write.
        result.rgb.resize(static_cast<qsizetype>(width * height * 3));
        auto* out = reinterpret_cast<std::uint8_t*>(result.rgb.data());
        for (std::size_t y = 0; y < height; ++y) {
            // Rows start stride bytes apart, not width * 4; with width 100 and stride 448, 48
            // bytes of padding are skipped per row.
            const std::uint8_t* row = bytes + y * stride;
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t* pixel = row + x * 4;
                *out++ = pixel[2];
                *out++ = pixel[1];
                *out++ = pixel[0];
            }
        }
        return result;
    }
};

} // namespace

// Does not load the frameworks; that waits for the first listing or capture.
std::shared_ptr<ports::WindowCapture> createWindowCapture() {
    return std::make_shared<QuartzWindowCapture>();
}

} // namespace lectaro::platform
