#pragma once

#include <QLineEdit>
#include <QTimer>

namespace lectaro::ui {

// A flat one-line field of the sign-in window: dark background, light text, a white blinking
// insertion cursor (the toolkit would draw it in the text colour) and, for passwords, every
// character shown as "*".
class LoginEntry : public QLineEdit {
    Q_OBJECT
public:
    LoginEntry(QWidget* parent, bool masked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void restartBlink();

    QTimer m_blink;
    bool m_cursorOn = true;
};

} // namespace lectaro::ui
