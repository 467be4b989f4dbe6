#include "ui/overlay/ReadOnlyKeyFilter.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace lectaro::ui {

bool ReadOnlyKeyFilter::allows(const QKeyEvent* event) {
    const int key = event->key();
    if (event->modifiers() & Qt::ControlModifier) {
        if (key == Qt::Key_C || key == Qt::Key_A)
            return true;
    }
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Tab: // the areas pass the focus on with Tab, so the keyboard gets through the window
    case Qt::Key_Backtab:
        return true;
    default:
        return false;
    }
}

bool ReadOnlyKeyFilter::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        return !allows(static_cast<QKeyEvent*>(event));
    case QEvent::ShortcutOverride:
        // Let window-level shortcuts see the keys the area would otherwise claim.
        return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
        return static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton;
    case QEvent::InputMethod: // text composed by an input method would bypass the key presses
    case QEvent::Drop:
    case QEvent::DragEnter:
    case QEvent::DragMove:
        return true;
    default:
        return false;
    }
}

} // namespace lectaro::ui
