#pragma once

#include <QObject>

class QKeyEvent;

namespace lectaro::ui {

// Keeps a text area's content in the program's hands: every key press is swallowed except Control
// with C or A (copy, select all) and the keys that only move or select (arrows, Home, End, Page Up,
// Page Down, Shift and Control alone, Tab and Shift+Tab to the next or previous control). Pasting with the middle
// button, drops and text from an input method are refused too.
class ReadOnlyKeyFilter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether the filter lets this key press through.
    static bool allows(const QKeyEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace lectaro::ui
