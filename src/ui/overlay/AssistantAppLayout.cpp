// The overlay's rows: the sidebar beside the content column, and the bottom strip with the grip.
#include "ui/overlay/AssistantApp.h"

#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/HeaderDot.h"
#include "ui/overlay/ResizeGrip.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/WindowChrome.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/Palette.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace lectaro::ui {

void AssistantApp::buildMainArea(QVBoxLayout* root) {
    auto* main = new QWidget(this);
    setWidgetColors(main, BG);
    auto* row = new QHBoxLayout(main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_sidebar = new ChatsSidebar(main);
    connect(m_sidebar, &ChatsSidebar::newChatRequested, this, &AssistantApp::newChat);
    row->addWidget(m_sidebar);
    auto* divider = new QWidget(main);
    divider->setFixedWidth(1);
    setWidgetColors(divider, SIDEBAR_BORDER);
    divider->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    row->addWidget(divider);

    ContentColumn::Actions actions;
    actions.cut = [this] { cutAndSubmit(); };
    actions.capture = [this] { openCapture(); };
    actions.clear = [this] { clearChat(); };
    actions.pause = [this] { togglePause(); };
    actions.search = [this] { openSearch(); };
    actions.exportChat = [this] { exportSession(); };
    actions.history = [this] { openHistory(); };
    actions.copy = [this] { copyLastAnswer(); };
    actions.regen = [this] { regenerate(); };
    actions.load = [this] { loadContextFile(); };
    m_column = new ContentColumn(main, *m_session, userSettings(), actions, [this] { return m_closing.load(); });
    row->addWidget(m_column, 1);
    root->addWidget(main, 1);
    m_session->listInputs(); // before capture starts, so the preselected device is the one captured from
}

void AssistantApp::buildBottomStrip(QVBoxLayout* root) {
    auto* strip = new QWidget(this);
    strip->setFixedHeight(14);
    setWidgetColors(strip, BG);
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    m_grip = new ResizeGrip(strip);
    row->addWidget(m_grip, 0, Qt::AlignRight | Qt::AlignBottom);
    m_chrome->attachGrip(m_grip);
    root->addWidget(strip);
}

void AssistantApp::putCloseDotLast() {
    HeaderDot* close = m_header->closeDot();
    if (!close)
        return;
    // Tab goes round: the close dot goes just before the context area, where the focus starts, so
    // that it is the last control Tab reaches from there.
    QWidget* before = contextArea()->previousInFocusChain();
    while (before != contextArea() && !(before->window() == this && (before->focusPolicy() & Qt::TabFocus)))
        before = before->previousInFocusChain();
    if (before != close && before != contextArea())
        QWidget::setTabOrder(before, close);
}

} // namespace lectaro::ui
