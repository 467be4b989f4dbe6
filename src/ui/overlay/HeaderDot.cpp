#include "ui/overlay/HeaderDot.h"

#include "ui/theme/Palette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace lectaro::ui {

namespace {
struct Look {
    const char* dim;      // circle fill and glyph at rest
    const char* lit;      // circle fill and outline under the pointer
    const char* litGlyph; // glyph under the pointer
};
Look lookOf(HeaderDot::Kind kind) {
    switch (kind) {
    case HeaderDot::Kind::Close:
        return {"#3a2024", "#ff5f57", "#4a1812"};
    case HeaderDot::Kind::Minimize:
        return {"#3a2e16", "#febc2e", "#5a3a05"};
    case HeaderDot::Kind::Gear:
        break;
    }
    return {"#1c2c1c", "#28c840", "#0a3a0a"};
}
} // namespace

HeaderDot::HeaderDot(Kind kind, std::function<void()> action, QWidget* parent)
    : HoverWidget(parent), m_kind(kind), m_action(std::move(action)) {
    setFixedSize(18, 18);
    setCursor(Qt::PointingHandCursor);
    updatePressFocus(this, *this);
}

QString HeaderDot::accessibleText() const {
    switch (m_kind) {
    case Kind::Close:
        return QStringLiteral("Close");
    case Kind::Minimize:
        return QStringLiteral("Minimize");
    case Kind::Gear:
        break;
    }
    return QStringLiteral("Settings");
}

QColor HeaderDot::fillColor() const {
    const Look look = lookOf(m_kind);
    return qcolor(QString::fromLatin1(isHovered() ? look.lit : look.dim));
}

QColor HeaderDot::glyphColor() const {
    const Look look = lookOf(m_kind);
    return qcolor(QString::fromLatin1(isHovered() ? look.litGlyph : look.dim));
}

void HeaderDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = fillColor();
    const QColor glyph = glyphColor();
    p.setPen(QPen(isHovered() ? fill : qcolor(INK_600), 1));
    p.setBrush(fill);
    p.drawEllipse(QRectF(1.5, 1.5, 15, 15));
    switch (m_kind) {
    case Kind::Close:
        p.setPen(QPen(glyph, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(6, 6), QPointF(12, 12));
        p.drawLine(QPointF(12, 6), QPointF(6, 12));
        break;
    case Kind::Minimize:
        p.setPen(QPen(glyph, 1.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(6, 9), QPointF(12, 9));
        break;
    case Kind::Gear:
        p.setPen(QPen(glyph, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(5.75, 5.75, 6.5, 6.5));
        p.setPen(Qt::NoPen);
        p.setBrush(glyph);
        p.drawEllipse(QRectF(7, 7, 4, 4));
        break;
    }
    paintFocusRing(this, p, QRectF(rect()), true);
}

void HeaderDot::press() {
    if (m_action)
        m_action();
}

void HeaderDot::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        press();
}

void HeaderDot::keyPressEvent(QKeyEvent* event) {
    if (!pressOnKey(*this, event))
        HoverWidget::keyPressEvent(event);
}

} // namespace lectaro::ui
