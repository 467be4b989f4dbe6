/*
 * Paints the small controls of the settings window and reports the pointer to their owner. The
 * slider and palette call a callback and the grip emits signals; none of them changes its own look
 * on a press. The owner works out the new value and hands it back through a setter such as
 * setFraction() or setColor(), which stores it and asks for a repaint. The palette picture is the
 * one thing shared between instances.
 */
#include "ui/settings/SettingsCanvases.h"

#include "core/settings/SettingsScales.h"
#include "ui/theme/Palette.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <optional>

namespace lectaro::ui {

using namespace lectaro::settings;

// ---- SliderCanvas ------------------------------------------------------------------------------

SliderCanvas::SliderCanvas(QWidget* parent, std::function<void(int)> onPointer)
    : QWidget(parent), m_onPointer(std::move(onPointer)) {
    setFixedSize(SLIDER_W, SLIDER_H);
    setCursor(Qt::PointingHandCursor);
}

// The value is stored as given and clamped only in knobX(), so 1.3 is kept but drawn as 1.0.
void SliderCanvas::setFraction(double fraction) {
    m_fraction = fraction;
    update();
}

int SliderCanvas::knobX() const {
    // The namespace is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return settings::knobX(std::clamp(m_fraction, 0.0, 1.0));
}

void SliderCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qcolor(BG));
    const int x = knobX();
    // A QRect made from two points includes both, so rows 9 to 11 give a bar 3 pixels high, with
    // the knob centred on its middle row, 10. The knob is drawn last to cover the end of the
    // accent fill.
    p.fillRect(QRect(QPoint(0, 9), QPoint(SLIDER_W - 1, 11)), qcolor(BG3));
    p.fillRect(QRect(QPoint(0, 9), QPoint(x, 11)), qcolor(ACCENT));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(qcolor(INK_100));
    p.drawEllipse(QPointF(x, 10), KNOB_R, KNOB_R);
}

void SliderCanvas::mousePressEvent(QMouseEvent* event) {
    // The x is passed on unclamped. Qt keeps sending moves while the button is held, so a drag
    // past an edge reports values below 0 or beyond the width.
    if (event->button() == Qt::LeftButton && m_onPointer)
        m_onPointer(event->position().toPoint().x());
}

void SliderCanvas::mouseMoveEvent(QMouseEvent* event) {
    // A move event has no button of its own, so the held buttons are tested instead of button().
    if ((event->buttons() & Qt::LeftButton) && m_onPointer)
        m_onPointer(event->position().toPoint().x());
}

// ---- PaletteCanvas -----------------------------------------------------------------------------

namespace {
// Holds the one picture of the process; it is empty until paletteImage() fills it.
std::optional<QImage>& cachedPalette() {
    static std::optional<QImage> image;
    return image;
}
} // namespace

PaletteCanvas::PaletteCanvas(QWidget* parent, std::function<void(QPoint)> onPointer)
    : QWidget(parent), m_onPointer(std::move(onPointer)) {
    setFixedSize(PALETTE_W, PALETTE_H);
    setCursor(Qt::PointingHandCursor);
    paletteImage(PALETTE_W, PALETTE_H, GRAY_W); // built with the first window, then shared
}

// The first call fixes the size for good. The returned reference points into the static cache, so
// it outlives any one widget.
const QImage& PaletteCanvas::paletteImage(int width, int height, int grayWidth) {
    std::optional<QImage>& cache = cachedPalette();
    if (!cache) {
        Q_UNUSED(grayWidth); // the strip's width is the palette's own; see paletteRgbAt
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            // Format_RGB32 stores each pixel as one 32-bit value laid out like QRgb, so a scan
            // line can be written as an array of them.
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < width; ++x) {
                const std::array<int, 3> rgb = paletteRgbAt(x, y);
                row[x] = qRgb(rgb[0], rgb[1], rgb[2]);
            }
        }
        cache = std::move(image);
    }
    return *cache;
}

bool PaletteCanvas::paletteImageBuilt() {
    return cachedPalette().has_value();
}

void PaletteCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, paletteImage(PALETTE_W, PALETTE_H, GRAY_W));
}

void PaletteCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && m_onPointer)
        m_onPointer(event->position().toPoint());
}

void PaletteCanvas::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && m_onPointer)
        m_onPointer(event->position().toPoint());
}

// ---- ColorPreview ------------------------------------------------------------------------------

ColorPreview::ColorPreview(QWidget* parent) : QWidget(parent) {
    setFixedSize(26, 50);
}

void ColorPreview::setColor(const QString& color) {
    m_color = color;
    update();
}

void ColorPreview::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qcolor(BG));
    p.setPen(QPen(qcolor(INK_500), 1));
    p.setBrush(qcolor(m_color));
    // A 1-pixel pen makes drawRect() reach one pixel beyond the rectangle's right and bottom: the
    // outline runs from 1 to 25 across and 1 to 49 down, ending on the last pixels of the 26 x 50
    // widget.
    p.drawRect(QRect(QPoint(1, 1), QPoint(24, 48)));
}

// ---- DotGrip -----------------------------------------------------------------------------------

DotGrip::DotGrip(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    setCursor(Qt::SizeFDiagCursor);
}

void DotGrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor dot = qcolor(INK_400);
    // Rows of one, two and three squares, 4 pixels apart, form a triangle towards the bottom-right
    // corner.
    for (const QPoint corner :
         {QPoint(3, 11), QPoint(7, 11), QPoint(11, 11), QPoint(7, 7), QPoint(11, 7), QPoint(11, 3)})
        p.fillRect(QRect(corner, QSize(2, 2)), dot);
}

void DotGrip::mousePressEvent(QMouseEvent* event) {
    // Screen coordinates stay steady while a resize moves the grip itself; local ones would shift
    // with it.
    if (event->button() == Qt::LeftButton)
        Q_EMIT pressed(event->globalPosition().toPoint());
}

void DotGrip::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        Q_EMIT dragged(event->globalPosition().toPoint());
}

} // namespace lectaro::ui
