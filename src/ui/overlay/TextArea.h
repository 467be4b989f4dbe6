#pragma once

#include <QPlainTextEdit>
#include <QString>

namespace lectaro::ui {

// A flat text card of the overlay: word wrap, 10 x 8 pixels of inner padding, background BG_CARD,
// font (MONO, 10). A fixed number of lines, when given, sets its height and follows the font size.
class TextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    struct Look {
        QString text;               // text colour
        QString selection;          // selection background (selected text is white)
        bool cursorVisible = false; // drawn in the text colour
        int lines = 0;              // 0: grows with its card
    };

    TextArea(const Look& look, QWidget* parent = nullptr);

    // Sets the text colour of untagged text.
    void setTextColor(const QString& color);
    QString textColor() const { return m_textColor; }
    void setFontSize(int pointSize);
    int lines() const { return m_lines; }

private:
    void updateHeight();

    QString m_textColor;
    int m_lines;
};

} // namespace lectaro::ui
