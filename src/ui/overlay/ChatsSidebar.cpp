#include "ui/overlay/ChatsSidebar.h"

#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/ToolTip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace lectaro::ui {

ChatsSidebar::ChatsSidebar(QWidget* parent) : QWidget(parent) {
    setFixedWidth(kWidth);
    setWidgetColors(this, SIDEBAR_BG);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 10, 12, 10);
    headerRow->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Chats"), header);
    title->setFont(themeFont(FONT(), 9, Weight::Bold));
    setWidgetColors(title, SIDEBAR_BG, QString(INK_300));
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    m_newButton = makeLabelButton(
        header, QStringLiteral(" + New "), [this] { Q_EMIT newChatRequested(); }, ACCENT, ACCENT_HOV, WHITE, WHITE,
        themeFont(FONT(), 8, Weight::Bold), 8, 3);
    new ToolTip(m_newButton, QStringLiteral("New chat"));
    headerRow->addWidget(m_newButton);
    column->addWidget(header);

    auto* dividerRow = new QHBoxLayout();
    dividerRow->setContentsMargins(10, 0, 10, 0);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    setWidgetColors(divider, SIDEBAR_BORDER);
    dividerRow->addWidget(divider);
    column->addLayout(dividerRow);
    column->addSpacing(4);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true); // the list frame always takes the area's width
    setWidgetColors(m_scroll, SIDEBAR_BG);
    setWidgetColors(m_scroll->viewport(), SIDEBAR_BG);
    m_listFrame = new QWidget();
    setWidgetColors(m_listFrame, SIDEBAR_BG);
    m_listLayout = new QVBoxLayout(m_listFrame);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    m_listLayout->addStretch(1); // items go above this: the frame is anchored at the top
    m_scroll->setWidget(m_listFrame);
    column->addWidget(m_scroll, 1);

    m_scroll->viewport()->installEventFilter(this);
}

int ChatsSidebar::scrollUnit() const {
    return m_scroll->verticalScrollBar()->singleStep();
}

bool ChatsSidebar::eventFilter(QObject* watched, QEvent* event) {
    // Wheel events over the items travel up to the viewport, which scrolls by whole units.
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier)
            return false; // Control with the wheel belongs to the window (font size)
        const int delta = wheel->angleDelta().y();
        if (delta != 0) {
            QScrollBar* bar = m_scroll->verticalScrollBar();
            bar->setValue(bar->value() + (delta > 0 ? -1 : 1) * bar->singleStep());
        }
        return true;
    }
    return false;
}

} // namespace lectaro::ui
