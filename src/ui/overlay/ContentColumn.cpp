#include "ui/overlay/ContentColumn.h"

#include "core/config/Constants.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/CardRoom.h"
#include "ui/overlay/HintLabel.h"
#include "ui/overlay/LevelMeter.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/PinButton.h"
#include "ui/overlay/ReadOnlyKeyFilter.h"
#include "ui/overlay/TextArea.h"
#include "ui/overlay/TranscriptReveal.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"
#include "ui/theme/ToolTip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTextCursor>
#include <QTextDocument>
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

// A chip: a label that a left press, Enter or Space chooses; screen readers see a radio button named
// after its language, on while it is the current one.
PressLabel* makeLanguageChip(const QString& code, bool current, std::function<void()> onPress, QWidget* parent) {
    auto* chip = new PressLabel(QLatin1Char(' ') + code.toUpper() + QLatin1Char(' '), parent, std::move(onPress),
                                QAccessible::RadioButton);
    chip->setFont(themeFont(FONT(), 7, Weight::Bold));
    chip->setContentsMargins(3, 1, 3, 1);
    chip->setProperty("languageCode", code);
    for (const auto& option : config::LANGUAGE_OPTIONS)
        if (code == QLatin1String(option.code))
            chip->setSpokenName(QString::fromUtf8(option.label).section(QStringLiteral("  "), 0, 0));
    chip->setCheckedBy([current] { return current; });
    return chip;
}
} // namespace

ContentColumn::ContentColumn(QWidget* parent, session::OverlaySession& session, const config::Settings& settings,
                             const Actions& actions, std::function<bool()> closing)
    : QWidget(parent), m_session(session) {
    setWidgetColors(this, BG);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 4, 14, 4);
    layout->setSpacing(0);
    if (!config::IS_WINDOWS)
        buildAudioInputRow(layout);
    buildLanguageRow(layout);
    buildLevelRow(layout);
    layout->addSpacing(6);
    layout->addWidget(makeRule(this, BORDER, 0, 1));
    buildToolbar(layout, settings, actions);
    buildTextCards(layout, actions, std::move(closing));
}

void ContentColumn::buildAudioInputRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = this;
    row->addWidget(makeRowTitle(parent, QStringLiteral("AUDIO INPUT")));
    row->addSpacing(8);
    m_deviceMenu = new OptionMenu(parent);
    m_deviceMenu->setAccessibleName(QStringLiteral("Audio input"));
    m_deviceMenu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(m_deviceMenu, 1);
    column->addLayout(row);

    connect(m_deviceMenu, &OptionMenu::selected, &m_session, &session::OverlaySession::chooseInput);
}

void ContentColumn::buildLanguageRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = this;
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
    const QString shown = session::OverlaySession::languageLabel(m_session.language());
    m_langMenu->setCurrentText(shown.isEmpty() ? names.first() : shown);
    connect(m_langMenu, &OptionMenu::selected, this, [this](const QString& label) {
        m_session.setLanguage(session::OverlaySession::languageCode(label));
        drawPinIcon();
        rebuildPinned();
    });
    row->addWidget(m_langMenu);
    row->addSpacing(4);

    m_pinBtn = new PinButton(parent);
    new ToolTip(m_pinBtn, QStringLiteral("Pin/unpin current language"));
    connect(m_pinBtn, &PinButton::pressed, this, &ContentColumn::togglePin);
    row->addWidget(m_pinBtn);
    row->addStretch(1);
    column->addLayout(row);

    rebuildPinned();
    drawPinIcon();
}

void ContentColumn::buildLevelRow(QVBoxLayout* column) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);
    QWidget* parent = this;
    row->addWidget(makeRowTitle(parent, QStringLiteral("LEVEL")));
    row->addSpacing(8);
    m_meter = new LevelMeter(parent);
    row->addWidget(m_meter, 1, Qt::AlignVCenter);
    column->addLayout(row);
}

void ContentColumn::buildToolbar(QVBoxLayout* column, const config::Settings& settings, const Actions& actions) {
    QWidget* parent = this;
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(0);
    m_hotkeyLabel = new HintLabel(hotkeyHint(settings), parent);
    m_hotkeyLabel->setFont(themeFont(MONO(), 7));
    setWidgetColors(m_hotkeyLabel, BG, QString(INK_500));
    m_hotkeyLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_hotkeyLabel->setMinimumWidth(m_hotkeyLabel->minimumSizeHint().width()); // no key name is ever cut
    row->addWidget(m_hotkeyLabel, 1);

    auto add = [&](const QString& text, const std::function<void()>& action, const QString& bg, const QString& hover) {
        LabelButton* b = makeLabelButton(parent, text, action, bg, hover);
        m_buttons.push_back(b);
        return b;
    };
    LabelButton* cut = add(QStringLiteral("Cut & Answer"), actions.cut, BTN_PRIMARY, BTN_PRIMARY_HOVER);
    new ToolTip(cut, settings.hotkeyCut);
    LabelButton* capture = add(QStringLiteral("Capture"), actions.capture, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(capture, QStringLiteral("Capture window screenshot"));
    LabelButton* clear = add(QStringLiteral("Clear"), actions.clear, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(clear, QStringLiteral("Clear all"));
    m_pauseBtn = add(QStringLiteral("Pause"), actions.pause, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(m_pauseBtn, settings.hotkeyPause);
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

void ContentColumn::buildTextCards(QVBoxLayout* column, const Actions& actions, std::function<bool()> closing) {
    QWidget* parent = this;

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
    auto add = [&](const QString& text, const std::function<void()>& action, const QString& bg, const QString& hover) {
        LabelButton* b = makeLabelButton(parent, text, action, bg, hover);
        m_buttons.push_back(b);
        return b;
    };
    LabelButton* exportBtn = add(QStringLiteral("Export"), actions.exportChat, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(exportBtn, QStringLiteral("Export to .md"));
    LabelButton* history = add(QStringLiteral("History"), actions.history, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(history, QStringLiteral("Q&A history"));
    LabelButton* copy = add(QStringLiteral("Copy"), actions.copy, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
    new ToolTip(copy, QStringLiteral("Copy last answer"));
    // The search over files and chats, where a mouse user looks for it (Ctrl+F opens it too).
    LabelButton* search = add(QStringLiteral("Search"), actions.search, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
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
    LabelButton* regen = add(QStringLiteral("Regen"), actions.regen, BTN_REGEN, BTN_REGEN_HOVER);
    LabelButton* load = add(QStringLiteral("Load"), actions.load, BTN_NEUTRAL, BTN_NEUTRAL_HOVER);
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
    m_answerLog = new AnswerLog(m_textArea, std::move(closing));
    createAnswerTags();
}

void ContentColumn::createAnswerTags() {
    m_answerLog->configureTag(QStringLiteral("question"), ACCENT);
    m_answerLog->configureTag(QStringLiteral("answer"), GOLD);
    m_answerLog->configureTag(QStringLiteral("example_header"), INK_400);
    m_answerLog->configureTag(QStringLiteral("example_body"), GOLD);
    m_answerLog->configureTag(QStringLiteral("separator"), SEPARATOR);
    m_answerLog->configureTag(QStringLiteral("thinking"), INK_500);
    m_answerLog->configureTag(QStringLiteral("latency"), INK_500);
    m_answerLog->configureTag(QStringLiteral("note"), INK_400);
}

QString ContentColumn::currentLangCode() const {
    return session::OverlaySession::languageCode(m_langMenu->currentText());
}

void ContentColumn::drawPinIcon() {
    m_pinBtn->setPinned(m_session.pinnedLanguages().contains(currentLangCode()));
}

void ContentColumn::rebuildPinned() {
    // A chip's own press rebuilds the chips: the old ones go once that event has returned. The
    // keyboard focus stays on the chip of the same language.
    QString focusedCode;
    for (QLabel* chip : m_pinnedBtns)
        if (chip->hasFocus())
            focusedCode = chip->property("languageCode").toString();
    for (QLabel* chip : m_pinnedBtns) {
        chip->hide();
        m_pinnedLayout->removeWidget(chip);
        chip->deleteLater();
    }
    m_pinnedBtns.clear();
    const QString current = currentLangCode();
    for (const QString& code : m_session.pinnedLanguages()) {
        PressLabel* chip = makeLanguageChip(
            code, code == current, [this, code] { m_langMenu->choose(session::OverlaySession::languageLabel(code)); },
            m_pinnedFrame);
        if (code == current)
            setWidgetColors(chip, ACCENT_FILL, QString(WHITE));
        else {
            setWidgetColors(chip, INK_700, QString(INK_300));
            attachHoverFade(chip, INK_700, INK_600, INK_300, INK_100);
        }
        m_pinnedLayout->addWidget(chip);
        m_pinnedBtns.push_back(chip);
        if (code == focusedCode)
            chip->setFocus(Qt::TabFocusReason);
    }
    m_pinnedFrame->setVisible(!m_pinnedBtns.empty());
}

void ContentColumn::showTranscribeLanguages(const std::optional<QStringList>& codes) {
    QStringList unavailable;
    if (codes)
        for (const auto& option : config::LANGUAGE_OPTIONS)
            if (!codes->contains(QLatin1String(option.code)))
                unavailable << QString::fromUtf8(option.label);
    m_langMenu->setUnavailable(unavailable, QStringLiteral("not available on this service"));
}

void ContentColumn::togglePin() {
    m_session.togglePin(currentLangCode());
    drawPinIcon();
    rebuildPinned();
}

void ContentColumn::showInputs(const QStringList& names, const QString& current) {
    if (!m_deviceMenu)
        return;
    m_deviceMenu->setItems(names);
    m_deviceMenu->setCurrentText(current);
}

LabelButton* ContentColumn::button(const QString& text) const {
    for (LabelButton* b : m_buttons)
        if (b->text() == text)
            return b;
    return nullptr;
}

void ContentColumn::showPaused(bool paused) {
    m_meter->setPaused(paused); // nothing is heard: the meter does not keep the last level
    if (paused) {
        m_pauseBtn->setText(QStringLiteral("Resume"));
        m_pauseBtn->hoverRetarget(BTN_DANGER, BTN_DANGER_HOVER, INK_300, WHITE);
    } else {
        m_pauseBtn->setText(QStringLiteral("Pause"));
        m_pauseBtn->hoverRetarget(BTN_NEUTRAL, BTN_NEUTRAL_HOVER, INK_300, WHITE);
    }
}

void ContentColumn::showHotkeys(const config::Settings& settings) {
    m_hotkeyLabel->setText(hotkeyHint(settings));
    m_hotkeyLabel->setMinimumWidth(m_hotkeyLabel->minimumSizeHint().width()); // no key name is ever cut
}

void ContentColumn::applyFontSize(int size) {
    for (TextArea* area : {m_transcriptArea, m_textArea, m_contextArea})
        area->setFontSize(size);
}

void ContentColumn::applyTextColor(const QString& color) {
    // Untagged answer text, every "answer" run already shown, and the context text.
    m_textArea->setTextColor(color);
    m_answerLog->configureTag(QStringLiteral("answer"), color);
    m_contextArea->setTextColor(color);
}

void ContentColumn::appendContextNote(const QString& note) {
    QTextCursor cursor(m_contextArea->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (cursor.position() > 0 &&
        m_contextArea->document()->characterAt(cursor.position() - 1) != QChar::ParagraphSeparator)
        cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(note);
    cursor.endEditBlock();
}

void ContentColumn::selectText(const QString& text) {
    for (TextArea* area : {m_transcriptArea, m_textArea}) {
        const QTextCursor found = area->document()->find(text);
        if (found.isNull())
            continue;
        area->setTextCursor(found);
        area->ensureCursorVisible();
        return;
    }
}

QString ContentColumn::hotkeyHint(const config::Settings& settings) {
    return settings.hotkeyCut + QStringLiteral("  cut   |   ") + settings.hotkeyPause + QStringLiteral("  pause");
}

} // namespace lectaro::ui
