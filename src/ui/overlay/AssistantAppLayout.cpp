// The overlay's rows and controls, top to bottom.
#include "ui/overlay/AssistantApp.h"

#include "core/config/Constants.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/CardRoom.h"
#include "ui/overlay/ChatsSidebar.h"
#include "ui/overlay/HeaderDot.h"
#include "ui/overlay/HintLabel.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/PinButton.h"
#include "ui/overlay/ReadOnlyKeyFilter.h"
#include "ui/overlay/ResizeGrip.h"
#include "ui/overlay/StatusDot.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/overlay/WindowChrome.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"
#include "ui/theme/Pressable.h"
#include "ui/theme/Resources.h"
#include "ui/theme/ToolTip.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace lectaro::ui {

namespace {

QLabel* makeLabel(QWidget* parent, const QString& text, const QString& color, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setWidgetColors(label, BG, color);
    return label;
}

// "AUDIO INPUT", "LANGUAGE", "LEVEL": the small bold titles at the left of a row.
QLabel* makeRowTitle(QWidget* parent, const QString& text) {
    return makeLabel(parent, text, FG_DIM, themeFont(FONT(), 7, Weight::Bold));
}

QWidget* makeRule(QWidget* parent, const QString& color, int width, int height) {
    auto* rule = new QWidget(parent);
    if (width > 0)
        rule->setFixedWidth(width);
    if (height > 0)
        rule->setFixedHeight(height);
    setWidgetColors(rule, color);
    return rule;
}

// A section title: a 2-pixel ACCENT bar as tall as the row, 8 pixels, the title. Added to `row`.
void addSectionTitle(QHBoxLayout* row, QWidget* parent, const QString& text) {
    auto* bar = makeRule(parent, ACCENT, 2, 0);
    bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    row->addWidget(bar);
    row->addSpacing(8);
    row->addWidget(makeLabel(parent, text, INK_400, themeFont(FONT(), 8, Weight::Bold)));
}

// A 1-pixel BG3 frame around a text area.
QWidget* makeCard(QWidget* parent, TextArea* area) {
    auto* card = new QWidget(parent);
    setWidgetColors(card, BG3);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(area);
    return card;
}

} // namespace

void AssistantApp::buildMainArea(QVBoxLayout* root) {
    auto* main = new QWidget(this);
    setWidgetColors(main, BG);
    auto* row = new QHBoxLayout(main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_sidebar = new ChatsSidebar(main);
    connect(m_sidebar, &ChatsSidebar::newChatRequested, this, &AssistantApp::newChat);
    row->addWidget(m_sidebar);
    auto* divider = makeRule(main, SIDEBAR_BORDER, 1, 0);
    divider->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    row->addWidget(divider);

    auto* column = new QWidget(main);
    setWidgetColors(column, BG);
    buildContentColumn(column);
    row->addWidget(column, 1);
    root->addWidget(main, 1);
}

void AssistantApp::buildContentColumn(QWidget* column) {
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(14, 4, 14, 4);
    layout->setSpacing(0);
    if (!config::IS_WINDOWS)
        buildAudioInputRow(layout);
    buildLanguageRow(layout);
    buildLevelRow(layout);
    layout->addSpacing(6);
    layout->addWidget(makeRule(column, BORDER, 0, 1));
    buildToolbar(layout);
    buildTextCards(layout);
}

void AssistantApp::buildAudioInputRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = column->parentWidget();
    row->addWidget(makeRowTitle(parent, QStringLiteral("AUDIO INPUT")));
    row->addSpacing(8);
    m_deviceMenu = new OptionMenu(parent);
    m_deviceMenu->setAccessibleName(QStringLiteral("Audio input"));
    m_deviceMenu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(m_deviceMenu, 1);
    column->addLayout(row);

    m_session->listInputs(); // before capture starts, so the preselected device is the one captured from
    connect(m_deviceMenu, &OptionMenu::selected, m_session.get(), &session::OverlaySession::chooseInput);
}

void AssistantApp::buildLanguageRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = column->parentWidget();
    row->addWidget(makeRowTitle(parent, QStringLiteral("LANGUAGE")));
    row->addSpacing(8);

    m_pinnedFrame = new QWidget(parent);
    setWidgetColors(m_pinnedFrame, BG);
    m_pinnedLayout = new QHBoxLayout(m_pinnedFrame);
    m_pinnedLayout->setContentsMargins(0, 0, 0, 0);
    m_pinnedLayout->setSpacing(2); // 1 pixel on each side of every chip
    row->addWidget(m_pinnedFrame);
    row->addSpacing(4);

    m_langMenu = new OptionMenu(parent);
    m_langMenu->setAccessibleName(QStringLiteral("Language"));
    QStringList names;
    for (const auto& option : config::LANGUAGE_OPTIONS)
        names << QString::fromUtf8(option.label);
    m_langMenu->setItems(names);
    const QString shown = session::OverlaySession::languageLabel(m_session->language());
    m_langMenu->setCurrentText(shown.isEmpty() ? names.first() : shown);
    connect(m_langMenu, &OptionMenu::selected, this, [this](const QString& label) {
        m_session->setLanguage(session::OverlaySession::languageCode(label));
        drawPinIcon();
        rebuildPinned();
    });
    row->addWidget(m_langMenu);
    row->addSpacing(4);

    m_pinBtn = new PinButton(parent);
    new ToolTip(m_pinBtn, QStringLiteral("Pin/unpin current language"));
    connect(m_pinBtn, &PinButton::pressed, this, &AssistantApp::togglePinLanguage);
    row->addWidget(m_pinBtn);
    row->addStretch(1);
    column->addLayout(row);

    rebuildPinned();
    drawPinIcon();
}

void AssistantApp::buildLevelRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = column->parentWidget();
    row->addWidget(makeRowTitle(parent, QStringLiteral("LEVEL")));
    row->addSpacing(8);
    m_meter = new LevelMeter(parent);
    row->addWidget(m_meter, 1, Qt::AlignVCenter);
    column->addLayout(row);
}

void AssistantApp::buildToolbar(QVBoxLayout* column) {
    QWidget* parent = column->parentWidget();
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(0);
    m_hotkeyLabel = new HintLabel(hotkeyHint(userSettings()), parent);
    m_hotkeyLabel->setFont(themeFont(MONO(), 7));
    setWidgetColors(m_hotkeyLabel, BG, QString(INK_500));
    m_hotkeyLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_hotkeyLabel->setMinimumWidth(m_hotkeyLabel->minimumSizeHint().width()); // no key name is ever cut
    row->addWidget(m_hotkeyLabel, 1);

    auto add = [&](const QString& text, auto slot, const QString& bg, const QString& hover) {
        LabelButton* b = makeLabelButton(
            parent, text, [this, slot] { (this->*slot)(); }, bg, hover);
        m_buttons.push_back(b);
        return b;
    };
    LabelButton* cut = add(QStringLiteral("Cut & Answer"), &AssistantApp::cutAndSubmit, BTN_PRIMARY, BTN_PRIMARY_HOVER);
    new ToolTip(cut, userSettings().hotkeyCut);
    LabelButton* capture = add(QStringLiteral("Capture"), &AssistantApp::openCapture, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(capture, QStringLiteral("Capture window screenshot"));
    LabelButton* clear = add(QStringLiteral("Clear"), &AssistantApp::clearChat, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(clear, QStringLiteral("Clear all"));
    m_pauseBtn = add(QStringLiteral("Pause"), &AssistantApp::togglePause, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(m_pauseBtn, userSettings().hotkeyPause);
    // 4 pixels on each side of the first three, 4 on the left of Pause, which ends at the edge.
    row->addSpacing(4);
    row->addWidget(cut);
    row->addSpacing(8);
    row->addWidget(capture);
    row->addSpacing(8);
    row->addWidget(clear);
    row->addSpacing(8);
    row->addWidget(m_pauseBtn);
    column->addLayout(row);
}

void AssistantApp::buildTextCards(QVBoxLayout* column) {
    QWidget* parent = column->parentWidget();

    // LIVE TRANSCRIPT and its 4-line card.
    column->addSpacing(8);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(0);
    addSectionTitle(titleRow, parent, QStringLiteral("LIVE TRANSCRIPT"));
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    column->addSpacing(2);
    m_transcriptArea = new TextArea({QString(FG_DIM), QString(ACCENT), false, 4}, parent);
    m_transcriptArea->setAccessibleName(QStringLiteral("Live transcript"));
    column->addWidget(makeCard(parent, m_transcriptArea));

    // ANSWERS with Export, History and Copy; the card that grows with the window.
    column->addSpacing(8);
    auto* answersBar = new QHBoxLayout();
    answersBar->setSpacing(0);
    addSectionTitle(answersBar, parent, QStringLiteral("ANSWERS"));
    answersBar->addStretch(1);
    auto add = [&](const QString& text, auto slot, const QString& bg, const QString& hover) {
        LabelButton* b = makeLabelButton(
            parent, text, [this, slot] { (this->*slot)(); }, bg, hover);
        m_buttons.push_back(b);
        return b;
    };
    LabelButton* exportBtn =
        add(QStringLiteral("Export"), &AssistantApp::exportSession, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(exportBtn, QStringLiteral("Export to .md"));
    LabelButton* history = add(QStringLiteral("History"), &AssistantApp::openHistory, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(history, QStringLiteral("Q&A history"));
    LabelButton* copy = add(QStringLiteral("Copy"), &AssistantApp::copyLastAnswer, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(copy, QStringLiteral("Copy last answer"));
    // The search over files and chats, where a mouse user looks for it (Ctrl+F opens it too).
    LabelButton* search = add(QStringLiteral("Search"), &AssistantApp::openSearch, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(search, QStringLiteral("Search loaded files and chats (Ctrl+F)"));
    answersBar->addWidget(search);
    answersBar->addSpacing(2);
    answersBar->addWidget(exportBtn);
    answersBar->addSpacing(2);
    answersBar->addWidget(history);
    answersBar->addSpacing(2);
    answersBar->addWidget(copy);
    column->addLayout(answersBar);
    column->addSpacing(2);
    m_textArea = new TextArea({QString(FG), QString(ACCENT), false, 0}, parent);
    m_textArea->setAccessibleName(QStringLiteral("Answers"));
    column->addWidget(makeCard(parent, m_textArea), 1);

    // CONTEXT with Regen and Load, and its 3-line editable card.
    column->addSpacing(6);
    auto* contextBar = new QHBoxLayout();
    contextBar->setSpacing(0);
    addSectionTitle(contextBar, parent, QStringLiteral("CONTEXT"));
    contextBar->addStretch(1);
    LabelButton* regen = add(QStringLiteral("Regen"), &AssistantApp::regenerate, BTN_REGEN, BTN_REGEN_HOVER);
    LabelButton* load = add(QStringLiteral("Load"), &AssistantApp::loadContextFile, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(load, QStringLiteral("Load file as context"));
    contextBar->addWidget(regen);
    contextBar->addSpacing(4);
    contextBar->addWidget(load);
    column->addLayout(contextBar);
    column->addSpacing(2);
    m_contextArea = new TextArea({QString(FG), QString(ACCENT_DEEP), true, 3}, parent);
    m_contextArea->setAccessibleName(QStringLiteral("Context"));
    m_contextArea->setAccessibleDescription(QStringLiteral("Notes and loaded files sent with every question"));
    m_contextArea->setUndoRedoEnabled(true); // the user's own notes: Ctrl+Z takes an edit or a capture note back
    column->addWidget(makeCard(parent, m_contextArea));
    column->addSpacing(6 - 4); // 6 pixels above the column's bottom, 4 of them the column's own padding

    // Tab moves on from every text area, so that the keyboard alone gets through the window.
    for (TextArea* area : {m_transcriptArea, m_textArea, m_contextArea})
        area->setTabChangesFocus(true);

    // The two read-only areas: keys filtered, no context menu that could paste. Screen readers see
    // them as read-only text that the arrow keys move through.
    for (TextArea* area : {m_transcriptArea, m_textArea}) {
        area->setReadOnly(true);
        area->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        auto* filter = new ReadOnlyKeyFilter(area);
        area->installEventFilter(filter);
        area->viewport()->installEventFilter(filter);
        area->setContextMenuPolicy(Qt::NoContextMenu);
        area->setAcceptDrops(false);
    }
    new CardRoom(parent, m_transcriptArea, m_textArea, m_contextArea); // the answers get the room first
    m_reveal = new TranscriptReveal(m_transcriptArea);
    m_answerLog = new AnswerLog(m_textArea, [this] { return m_closing.load(); });
    createAnswerTags();
}

void AssistantApp::createAnswerTags() {
    m_answerLog->configureTag(QStringLiteral("question"), ACCENT);
    m_answerLog->configureTag(QStringLiteral("answer"), GOLD);
    m_answerLog->configureTag(QStringLiteral("example_header"), INK_400);
    m_answerLog->configureTag(QStringLiteral("example_body"), GOLD);
    m_answerLog->configureTag(QStringLiteral("separator"), SEPARATOR);
    m_answerLog->configureTag(QStringLiteral("thinking"), INK_500);
    m_answerLog->configureTag(QStringLiteral("latency"), INK_500);
    m_answerLog->configureTag(QStringLiteral("note"), INK_400);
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
    QWidget* before = m_contextArea->previousInFocusChain();
    while (before != m_contextArea && !(before->window() == this && (before->focusPolicy() & Qt::TabFocus)))
        before = before->previousInFocusChain();
    if (before != close && before != m_contextArea)
        QWidget::setTabOrder(before, close);
}

QString AssistantApp::hotkeyHint(const config::Settings& settings) const {
    return settings.hotkeyCut + QStringLiteral("  cut   |   ") + settings.hotkeyPause + QStringLiteral("  pause");
}

} // namespace lectaro::ui
