#include "ui/theme/Pressable.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QWidget>

#include "ui/theme/Palette.h"

namespace lectaro::ui {

namespace {

// What screen readers see of a pressable control: its role, its name (the widget's accessible name,
// else the label it shows), whether it can be pressed or is on, and the press action.
class AccessiblePressable : public QAccessibleWidget {
public:
    AccessiblePressable(QWidget* widget, Pressable* pressable)
        : QAccessibleWidget(widget, pressable->accessibleRole()), m_pressable(pressable) {}

    // Asked each time: a control may become one of a choice after screen readers first met it.
    QAccessible::Role role() const override { return m_pressable->accessibleRole(); }

    QString text(QAccessible::Text t) const override {
        QString value = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && value.isEmpty())
            value = m_pressable->accessibleText().trimmed();
        else if (t == QAccessible::Value)
            value = m_pressable->accessibleValue();
        return value;
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (!m_pressable->pressEnabled()) {
            s.disabled = true;
            s.focusable = false;
        }
        if (m_pressable->isCheckable()) {
            s.checkable = true;
            s.checked = m_pressable->isChecked();
        }
        if (m_pressable->isSelectable()) {
            s.selectable = true;
            s.selected = m_pressable->isSelected();
        }
        return s;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (m_pressable->pressEnabled())
            names << (m_pressable->isCheckable() ? toggleAction() : pressAction());
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if ((name == pressAction() || name == toggleAction()) && m_pressable->pressEnabled()) {
            m_pressable->press();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == pressAction() || name == toggleAction())
            return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(name);
    }

private:
    Pressable* m_pressable;
};

constexpr const char* kRoleProperty = "lectaroAccessibleRole";

// A widget shown with the role given to it, named by its label's text when it has no name of its own.
class AccessibleWithRole : public QAccessibleWidget {
public:
    AccessibleWithRole(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            if (auto* label = qobject_cast<QLabel*>(widget()))
                return label->text();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* pressableFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (auto* pressable = dynamic_cast<Pressable*>(widget))
        return new AccessiblePressable(widget, pressable);
    if (const QVariant role = widget->property(kRoleProperty); role.isValid())
        return new AccessibleWithRole(widget, QAccessible::Role(role.toInt()));
    // The program's own windows are plain widgets, which screen readers would take for a blank
    // area: they are a window (the overlay) or a dialog (the popups), named by their title.
    if (widget->isWindow() && widget->metaObject()->superClass() == &QWidget::staticMetaObject &&
        (widget->windowType() == Qt::Window || widget->windowType() == Qt::Dialog ||
         widget->windowType() == Qt::Tool)) {
        return new QAccessibleWidget(widget,
                                     widget->windowType() == Qt::Window ? QAccessible::Window : QAccessible::Dialog);
    }
    return nullptr;
}

// Installed with the application object, before any window asks for its accessible interfaces.
void installPressableFactory() {
    QAccessible::installFactory(pressableFactory);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installPressableFactory)

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    // Read when the interface is first asked for: set before the widget is shown.
    widget->setProperty(kRoleProperty, int(role));
    // The factory installed last is asked first. Qt's own, for its standard widgets, comes after
    // ours; a standard widget that is given a role needs ours asked before it.
    QAccessible::removeFactory(pressableFactory);
    QAccessible::installFactory(pressableFactory);
}

void updatePressFocus(QWidget* widget, const Pressable& pressable) {
    const bool enabled = pressable.pressEnabled();
    widget->setFocusPolicy(enabled ? Qt::TabFocus : Qt::NoFocus);
    if (!enabled && widget->hasFocus()) {
        // The next control that Tab would reach in the same window takes the focus.
        for (QWidget* next = widget->nextInFocusChain(); next && next != widget; next = next->nextInFocusChain()) {
            if (next->window() == widget->window() && (next->focusPolicy() & Qt::TabFocus) && next->isVisible() &&
                next->isEnabled()) {
                next->setFocus(Qt::TabFocusReason);
                break;
            }
        }
        if (widget->hasFocus())
            widget->clearFocus();
    }
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(widget, changed);
        QAccessible::updateAccessibility(&event);
    }
}

bool pressOnKey(Pressable& pressable, QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) || modifiers != Qt::NoModifier)
        return false;
    event->accept();
    if (event->isAutoRepeat() || !pressable.pressEnabled())
        return true;
    pressable.press(); // may close the window that holds the control: nothing of it is used after
    return true;
}

void paintFocusRing(QWidget* widget, QPainter& painter, const QRectF& shape, bool round) {
    if (!widget->hasFocus())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, round);
    painter.setPen(QPen(qcolor(ACCENT), 2));
    painter.setBrush(Qt::NoBrush);
    const QRectF inside = shape.adjusted(1, 1, -1, -1);
    if (round)
        painter.drawEllipse(inside);
    else
        painter.drawRect(inside);
    painter.restore();
}

void announceStateChange(QWidget* widget) {
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.checked = true;
    changed.selected = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

void announceNameChange(QWidget* widget) {
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

} // namespace lectaro::ui
