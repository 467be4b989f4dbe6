#pragma once

#include <QAccessible>
#include <QRectF>
#include <QString>

class QKeyEvent;
class QPainter;
class QWidget;

namespace lectaro::ui {

// A painted control that keyboards and assistive technologies press like a button. The widget that
// implements it takes the keyboard focus from Tab only (a click leaves the focus where it was),
// acts on Enter, Return and Space, and draws a focus ring in the accent colour while it has the
// focus. Screen readers see it with the role and name it gives and can press it.
class Pressable {
public:
    virtual ~Pressable() = default;

    // What a left click does. Called only while pressEnabled() holds.
    virtual void press() = 0;
    virtual bool pressEnabled() const { return true; }

    virtual QAccessible::Role accessibleRole() const { return QAccessible::Button; }
    // The name read out when the widget has no accessibleName of its own (a label's text).
    virtual QString accessibleText() const { return {}; }
    // The value a choice shows (the chosen entry of a menu).
    virtual QString accessibleValue() const { return {}; }
    // A toggle (the pin, a chosen star) reports whether it is on.
    virtual bool isCheckable() const { return false; }
    virtual bool isChecked() const { return false; }
    // An item of a list (a chat) reports whether it is the chosen one.
    virtual bool isSelectable() const { return false; }
    virtual bool isSelected() const { return false; }
};

// Sets the focus policy that suits a pressable control: Tab only, nothing while it cannot be pressed.
// A control that loses the ability to be pressed while it has the focus hands it to the next one.
void updatePressFocus(QWidget* widget, const Pressable& pressable);

// Runs the press for Enter, Return or Space without modifiers (keypad Enter too) and returns true;
// any other key returns false. A control that cannot be pressed takes the key and does nothing.
bool pressOnKey(Pressable& pressable, QKeyEvent* event);

// The keyboard focus ring: two accent pixels just inside `shape` (the control's rectangle, or its
// circle when `round`), drawn only while the widget has the focus.
void paintFocusRing(QWidget* widget, QPainter& painter, const QRectF& shape, bool round = false);

// Shows a plain widget to assistive technologies with another role, named by its accessibleName or,
// for a label, by its text: a status line is a status bar, whose new text screen readers read out
// without taking the user away from what they are doing.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// Tells assistive technologies that the widget's name (its label) changed.
void announceNameChange(QWidget* widget);
// Tells assistive technologies that the widget was checked or unchecked, chosen or no longer chosen.
void announceStateChange(QWidget* widget);

} // namespace lectaro::ui
