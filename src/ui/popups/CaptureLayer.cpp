#include "ui/popups/CaptureLayer.h"

#include "core/util/Text.h"

#include <QBuffer>

#include <algorithm>

namespace lectaro::ui {

namespace {

// Window titles come from other programs: a line break or a tab would break the list's one line
// per window and the one-line note.
QString oneLine(const QString& title) {
    QString line = title;
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line.trimmed();
}

QString pngBase64(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return QString::fromLatin1(png.toBase64());
}

} // namespace

std::vector<ports::WindowEntry> listWindows(ports::WindowCapture& capture) {
    std::vector<ports::WindowEntry> entries;
    for (ports::WindowEntry entry : capture.listWindows()) {
        entry.title = oneLine(entry.title);
        if (!entry.title.isEmpty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<ports::WindowEntry> withoutWindows(std::vector<ports::WindowEntry> entries,
                                               const std::vector<ports::WindowEntry>& own) {
    std::erase_if(entries, [&own](const ports::WindowEntry& entry) {
        return std::any_of(own.begin(), own.end(), [&entry](const ports::WindowEntry& mine) {
            return mine.id == entry.id && oneLine(mine.title) == entry.title;
        });
    });
    return entries;
}

std::optional<QImage> captureWindow(ports::WindowCapture& capture, quint64 id) {
    const std::optional<ports::WindowImage> pixels = capture.captureWindow(id);
    if (!pixels || pixels->width <= 0 || pixels->height <= 0 ||
        pixels->rgb.size() != static_cast<qsizetype>(pixels->width) * pixels->height * 3)
        return std::nullopt;
    const QImage view(reinterpret_cast<const uchar*>(pixels->rgb.constData()), pixels->width, pixels->height,
                      static_cast<qsizetype>(pixels->width) * 3, QImage::Format_RGB888);
    return view.copy(); // owns its pixels
}

std::optional<QString> captureWindowBase64(ports::WindowCapture& capture, quint64 id) {
    const std::optional<QImage> image = captureWindow(capture, id);
    if (!image)
        return std::nullopt;
    QString text = pngBase64(*image);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString listTitle(const QString& title) {
    if (util::codePointCount(title) > kCaptureListTitleChars)
        return util::leftCodePoints(title, kCaptureListTitleChars) + QStringLiteral("...");
    return title;
}

QString captureNote(const QString& title) {
    return QStringLiteral("[Screenshot captured: ") + util::leftCodePoints(title, kCaptureNoteTitleChars) +
           QLatin1Char(']');
}

QString imageForModel(const QString& base64Png) {
    QImage image;
    if (!image.loadFromData(QByteArray::fromBase64(base64Png.toLatin1()), "PNG"))
        return {};
    if (std::max(image.width(), image.height()) <= kModelImageLongSide)
        return base64Png;
    return pngBase64(
        image.scaled(kModelImageLongSide, kModelImageLongSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QString HeldCapture::forModel() {
    if (!m_image || m_image->isEmpty())
        return {};
    if (*m_image != m_scaledFrom) {
        m_scaledFrom = *m_image;
        m_scaled = imageForModel(m_scaledFrom);
    }
    return m_scaled;
}

} // namespace lectaro::ui
