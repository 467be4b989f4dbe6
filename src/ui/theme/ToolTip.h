#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace lectaro::ui {

// A hover tooltip shown at once, without delay: it starts at the widget's horizontal middle,
// 6 pixels below it, and is gone as soon as the pointer leaves. A child of the widget.
class ToolTip : public QObject {
    Q_OBJECT
public:
    ToolTip(QWidget* widget, const QString& text);

    QString text() const { return m_text; }
    void setText(const QString& text) { m_text = text; }
    // The tooltip window while one is shown, else null.
    QWidget* tipWindow() const { return m_tip; }

    void show();
    void hide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_widget;
    QString m_text;
    QPointer<QWidget> m_tip;
};

} // namespace lectaro::ui
