#pragma once

#include <QColor>
#include <QWidget>

#include "ui/theme/Pressable.h"

namespace lectaro::ui {

// The 16 x 16 pin of the language row: a head, a collar and a needle, gold when the menu's
// language is pinned, dim otherwise. A left press emits pressed, as do Enter and Space with the
// keyboard focus; screen readers see a toggle button that is on while the language is pinned.
class PinButton : public QWidget, public Pressable {
    Q_OBJECT
public:
    explicit PinButton(QWidget* parent = nullptr);

    void setPinned(bool pinned);
    bool isPinned() const { return m_pinned; }
    QColor iconColor() const;

    void press() override;
    QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
    QString accessibleText() const override { return QStringLiteral("Pin language"); }
    bool isCheckable() const override { return true; }
    bool isChecked() const override { return m_pinned; }

Q_SIGNALS:
    void pressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_pinned = false;
};

} // namespace lectaro::ui
