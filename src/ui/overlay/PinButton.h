#pragma once

#include <QColor>
#include <QWidget>

namespace lectaro::ui {

// The 16 x 16 pin of the language row: a head, a collar and a needle, gold when the menu's
// language is pinned, dim otherwise. A left press emits pressed.
class PinButton : public QWidget {
    Q_OBJECT
public:
    explicit PinButton(QWidget* parent = nullptr);

    void setPinned(bool pinned);
    bool isPinned() const { return m_pinned; }
    QColor iconColor() const;

Q_SIGNALS:
    void pressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool m_pinned = false;
};

} // namespace lectaro::ui
