/*
 * Gives a flat line edit its own blinking one-pixel cursor. The style suppresses the toolkit's
 * cursor, a timer flips m_cursorOn, and paintEvent() draws the replacement over what the base
 * class has painted. Gaining focus, typing and moving the cursor all go through restartBlink(),
 * which lights the cursor at once and begins a fresh blink period; losing focus stops the timer.
 */
#include "ui/login/LoginEntry.h"

#include "ui/theme/Fonts.h"
#include "ui/theme/Palette.h"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>

namespace lectaro::ui {

namespace {

// The toolkit's own cursor is made zero-wide (ours is drawn on top) and the mask character is "*".
class EntryStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_TextCursorWidth)
            return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

LoginEntry::LoginEntry(QWidget* parent, bool masked) : QLineEdit(parent) {
    auto* style = new EntryStyle;
    // setStyle() does not take ownership, so the entry keeps the style as its child.
    style->setParent(this);
    setStyle(style);
    setFrame(false);
    setTextMargins(0, 4, 0, 4);
    setFont(ui::font(MONO(), 11));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, qcolor(BG2));
    pal.setColor(QPalette::Text, qcolor(FG));
    pal.setColor(QPalette::Highlight, qcolor(ACCENT));
    pal.setColor(QPalette::HighlightedText, qcolor(WHITE));
    setPalette(pal);
    setAutoFillBackground(true);
    if (masked)
        setEchoMode(QLineEdit::Password);

    connect(&m_blink, &QTimer::timeout, this, [this] {
        m_cursorOn = !m_cursorOn;
        update();
    });
    connect(this, &QLineEdit::cursorPositionChanged, this, &LoginEntry::restartBlink);
    connect(this, &QLineEdit::textChanged, this, &LoginEntry::restartBlink);
}

void LoginEntry::restartBlink() {
    m_cursorOn = true;
    // The flash time covers a full on-off cycle, so 1000 ms means a toggle every 500 ms. Zero or
    // less means no blinking, and the cursor then stays lit.
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2);
    else
        m_blink.stop();
    update();
}

void LoginEntry::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    restartBlink();
}

void LoginEntry::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    m_blink.stop();
    update();
}

void LoginEntry::paintEvent(QPaintEvent* event) {
    // The base class fills the background and draws the text, so the cursor line has to come after
    // it.
    QLineEdit::paintEvent(event);
    if (!hasFocus() || !m_cursorOn || isReadOnly())
        return;
    // cursorRect() spans a few pixels either side of the insertion point.
    const QRect around = cursorRect();
    QPainter painter(this);
    painter.fillRect(QRect(around.left() + 5, around.top(), 1, around.height()), qcolor(WHITE));
}

} // namespace lectaro::ui
