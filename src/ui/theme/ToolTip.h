#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace lectaro::ui {

// A hover tooltip shown at once, without delay: it starts at the widget's horizontal middle,
// 6 pixels below it, and is gone as soon as the pointer leaves. A child of the widget. A text wider
// than MAX_WIDTH wraps at that width, so the whole of it is on screen. Its text is also the widget's
// accessible description when the widget has none of its own.
class ToolTip : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_WIDTH = 460;

    ToolTip(QWidget* widget, const QString& text);

    QString text() const { return m_text; }
    // A tip that is shown takes the new text at once.
    void setText(const QString& text);
    // The tooltip window while one is shown, else null.
    QWidget* tipWindow() const { return m_tip; }

    void show();
    // Shows `text` with its top-left corner at a global point (for parts of a widget, such as a
    // run of text); an empty text hides the tip.
    void showAt(const QPoint& globalPos, const QString& text);
    void hide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_widget;
    QString m_text;
    QPointer<QWidget> m_tip;
    QString m_shownText;      // the text of the tip on screen
    bool m_describes = false; // the tip's text is the widget's accessible description
};

} // namespace lectaro::ui
