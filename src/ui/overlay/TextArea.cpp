#include "ui/overlay/TextArea.h"

#include "ui/theme/Fonts.h"
#include "ui/theme/Palette.h"

#include <QScrollBar>
#include <QTextBlock>

namespace lectaro::ui {

namespace {
constexpr int kPadX = 10;
constexpr int kPadY = 8;
} // namespace

TextArea::TextArea(const Look& look, QWidget* parent)
    : QPlainTextEdit(parent), m_textColor(look.text), m_lines(look.lines) {
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setUndoRedoEnabled(false);
    setViewportMargins(kPadX, kPadY, kPadX, kPadY);
    document()->setDocumentMargin(0);
    setCursorWidth(look.cursorVisible ? 1 : 0); // read-only cards hide their insertion point
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    QPalette pal = palette();
    const QColor card = qcolor(BG_CARD);
    pal.setColor(QPalette::Base, card);
    pal.setColor(QPalette::Window, card);
    pal.setColor(QPalette::Text, qcolor(m_textColor));
    pal.setColor(QPalette::Highlight, qcolor(look.selection));
    pal.setColor(QPalette::HighlightedText, qcolor(WHITE));
    // Keep the selection colours when the area loses the focus.
    pal.setColor(QPalette::Inactive, QPalette::Highlight, qcolor(look.selection));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, qcolor(WHITE));
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(themeFont(MONO(), 10));
    updateHeight();
}

void TextArea::setTextColor(const QString& color) {
    m_textColor = color;
    QPalette pal = palette();
    pal.setColor(QPalette::Text, qcolor(color));
    pal.setColor(QPalette::Inactive, QPalette::Text, qcolor(color));
    setPalette(pal);
}

void TextArea::setFontSize(int pointSize) {
    setFont(themeFont(MONO(), pointSize));
    updateHeight();
}

void TextArea::updateHeight() {
    if (m_lines <= 0)
        return;
    const QFontMetrics metrics(font());
    setFixedHeight(metrics.lineSpacing() * m_lines + 2 * kPadY);
}

} // namespace lectaro::ui
