/*
 * Builds a small window when the pointer enters the watched widget and destroys it when the
 * pointer leaves or the widget hides. The event filter calls show(), which works out a point below
 * the widget and passes it to showAt(), where the window is made. A new tip replaces the one
 * before, so at most one exists.
 */
#include "ui/theme/ToolTip.h"

#include "core/config/Constants.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace lectaro::ui {

ToolTip::ToolTip(QWidget* widget, const QString& text) : QObject(widget), m_widget(widget), m_text(text) {
    if (!widget)
        return;
    widget->installEventFilter(this);
    // Screen readers read the tip as the control's description, unless the control has its own.
    if (widget->accessibleDescription().isEmpty()) {
        widget->setAccessibleDescription(text);
        m_describes = true;
    }
}

void ToolTip::setText(const QString& text) {
    m_text = text;
    if (m_describes && m_widget)
        m_widget->setAccessibleDescription(text);
    if (m_tip && !m_text.isEmpty())
        show();
}

bool ToolTip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_widget) {
        if (event->type() == QEvent::Enter && !m_text.isEmpty()) // an empty text: shown by showAt only
            show();
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            hide();
    }
    return false; // beside the widget's other handlers
}

void ToolTip::show() {
    if (!m_widget)
        return;
    const QPoint origin = m_widget->mapToGlobal(QPoint(0, 0));
    // A widget 100 wide and 20 high at (300, 200) gets its tip at (350, 226).
    showAt(QPoint(origin.x() + m_widget->width() / 2, origin.y() + m_widget->height() + 6), m_text);
}

void ToolTip::showAt(const QPoint& globalPos, const QString& text) {
    // Asking again for the same text in the same place keeps the window instead of rebuilding it.
    if (m_tip && m_shownText == text && m_tip->pos() == globalPos)
        return;
    hide();
    if (!m_widget || text.isEmpty())
        return;
    // A borderless top-level window owned by the widget that never takes the keyboard focus.
    Qt::WindowFlags flags = Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if constexpr (config::IS_MACOS)
        flags |= Qt::WindowDoesNotAcceptFocus;
    auto* tip = new QWidget(m_widget, flags);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The window's own colour shows as a 1-pixel border, through the layout's margins round the
    // label.
    setWidgetColors(tip, INK_500);
    auto* layout = new QVBoxLayout(tip);
    layout->setContentsMargins(1, 1, 1, 1);
    auto* label = new QLabel(text, tip);
    label->setTextFormat(Qt::PlainText);
    label->setFont(themeFont(MONO(), 8));
    label->setContentsMargins(8, 4, 8, 4);
    setWidgetColors(label, INK_800, QString(INK_200));
    if (label->sizeHint().width() > MAX_WIDTH) {
        label->setWordWrap(true);
        label->setFixedWidth(MAX_WIDTH);
    }
    layout->addWidget(label);
    tip->adjustSize();
    tip->move(globalPos);
    tip->show();
    m_tip = tip;
    m_shownText = text;
}

void ToolTip::hide() {
    // The tip is the widget's child and may already be gone with it; the QPointer is then null, so
    // nothing is deleted twice.
    if (m_tip)
        delete m_tip.data();
    m_tip = nullptr;
    m_shownText.clear();
}

} // namespace lectaro::ui
