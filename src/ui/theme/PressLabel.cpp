/*
 * Turns left clicks and the accepted keys on a label into a call of press(), which subclasses may
 * override. Both routes check pressEnabled() first, and painting adds the focus ring over the
 * text.
 */
#include "ui/theme/PressLabel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace lectaro::ui {

PressLabel::PressLabel(const QString& text, QWidget* parent, std::function<void()> action, QAccessible::Role role)
    : QLabel(text, parent), m_action(std::move(action)), m_role(role) {
    setCursor(Qt::PointingHandCursor);
    updatePressFocus(this, *this);
}

void PressLabel::setText(const QString& text) {
    // An unchanged text returns early, so screen readers are not told of a change that did not
    // happen.
    if (text == QLabel::text())
        return;
    QLabel::setText(text);
    announceNameChange(this);
}

void PressLabel::press() {
    if (m_action)
        m_action(); // may close the window that holds the label: nothing of it is used after
}

void PressLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    // Accepted even while disabled, so the click does not pass on to the parent widget.
    event->accept();
    if (pressEnabled())
        press();
}

void PressLabel::keyPressEvent(QKeyEvent* event) {
    if (!pressOnKey(*this, event))
        QLabel::keyPressEvent(event);
}

void PressLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    QPainter painter(this);
    paintFocusRing(this, painter, QRectF(rect()));
}

} // namespace lectaro::ui
