#pragma once

#include <QLabel>
#include <QString>

#include <functional>

#include "ui/theme/Pressable.h"

namespace lectaro::ui {

// A text label that acts like a button: a left press, or Enter or Space with the keyboard focus
// (from Tab), runs its action. Screen readers see the role it is given (a button, a link, a radio
// button for one of a choice) named by its text, or by the name given to it.
class PressLabel : public QLabel, public Pressable {
    Q_OBJECT
public:
    PressLabel(const QString& text, QWidget* parent, std::function<void()> action,
               QAccessible::Role role = QAccessible::Button);

    void setAction(std::function<void()> action) { m_action = std::move(action); }
    // The name screen readers read when the shown text says too little ("3 stars" for "*").
    void setSpokenName(const QString& name) { m_spokenName = name; }
    // Makes the label one of a choice, on while `checked` says so.
    void setCheckedBy(std::function<bool()> checked) { m_checked = std::move(checked); }
    // One of several choices (a radio button) and on while `checked` says so; set before the label
    // is shown. The owner calls announceStateChange() when the choice moves.
    void makeChoice(std::function<bool()> checked) {
        m_role = QAccessible::RadioButton;
        m_checked = std::move(checked);
    }

    // The shown text; screen readers hear the new name.
    void setText(const QString& text);

    void press() override;
    QAccessible::Role accessibleRole() const override { return m_role; }
    QString accessibleText() const override { return m_spokenName.isEmpty() ? text() : m_spokenName; }
    bool isCheckable() const override { return bool(m_checked); }
    bool isChecked() const override { return m_checked && m_checked(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> m_action;
    QAccessible::Role m_role;
    QString m_spokenName;
    std::function<bool()> m_checked;
};

} // namespace lectaro::ui
