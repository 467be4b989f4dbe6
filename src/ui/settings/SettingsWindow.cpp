/*
 * Builds the settings dialog as a stripe, a draggable header, a scrolled column of option sections
 * and a fixed footer, and edits a working copy of the stored settings. The constructor reads the
 * store into m_settings, derives the values being edited from it, builds the widgets, then calls
 * the drawing methods that make the widgets match those values. After that a control's callback
 * changes its member and redraws what depends on it; nothing is stored or sent to the host yet.
 * Prompt and hotkey texts live in their widgets until currentMapping() collects them. save()
 * compares that mapping with m_settings and passes on the differences before closing.
 */
#include "ui/settings/SettingsWindow.h"

#include "core/answering/Presets.h"
#include "core/config/Constants.h"
#include "core/settings/SettingsScales.h"
#include "ui/popups/OnboardingWindow.h"
#include "ui/popups/PopupChrome.h"
#include "ui/settings/SettingsCanvases.h"
#include "ui/theme/CloseDot.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/ScrollBars.h"
#include "ui/theme/ToolTip.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace lectaro::ui {

using namespace lectaro::settings;

namespace {

// The size the window opens with; kWidth also serves to centre it on its owner.
constexpr int kWidth = 360;
constexpr int kHeight = 600;
// The smallest size, used both as the widget's minimum and as the floor in doResize().
constexpr int kMinWidth = 320;
constexpr int kMinHeight = 400;
// Between one section of options and the next: small enough that every preset, the custom prompt
// included, fits the window's own height without scrolling.
constexpr int kSectionGap = 7;

// Text is set as plain, so a string that looks like markup is shown literally. The parent owns the
// label.
QLabel* makeText(QWidget* parent, const QString& text, const QString& color, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setWidgetColors(label, BG, color);
    return label;
}

// Colours of a flat text field: background, text and insertion cursor.
void styleField(QWidget* field, int padY) {
    // The two-string arg() fills %1 and %2 in one pass, and the second call fills the remaining
    // %3; a padY of 4 ends as "padding: 4px 0px".
    field->setStyleSheet(QStringLiteral("background-color: %1; color: %2; border: none; padding: %3px 0px;")
                             .arg(QString(BG2), QString(FG))
                             .arg(padY));
}

// Tells whether a stored id still names an entry of the preset table; the constructor falls back
// to the default preset when it does not.
bool isKnownPreset(const QString& id) {
    const auto& all = answering::presets();
    return std::any_of(all.begin(), all.end(), [&id](const answering::Preset& p) { return p.id == id; });
}

} // namespace

// The order matters: settings are read before buildBody(), which fills widgets from them, and the
// selection and slider drawing come after it, because they use widgets that it creates.
SettingsWindow::SettingsWindow(QWidget* owner, SettingsHost* host)
    : QWidget(owner, Qt::Dialog), m_owner(owner), m_host(host) {
    // Closing destroys the window, so it has to be created with new, and a pointer to it must not
    // be used after it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    if (host)
        host->settingsWriter().flush(); // the file holds the font size the wheel set a moment ago
    // The baseline for save(): it stays as read while the edited values live in their own members.
    // A value that had to be brought into range below therefore differs from it, and is stored on
    // save even if its control was never touched.
    m_settings = config::loadSettings();
    // The sliders and the palette can only show values in their ranges; the file is left alone
    // until the user saves.
    m_opacityVal = clampOpacity(m_settings.opacity);
    m_fontSizeVal = clampFontSize(m_settings.fontSize);
    // An empty result means the stored text is no usable colour; the default text colour then
    // takes its place.
    m_textColor = normalizedColor(m_settings.textColor);
    if (m_textColor.isEmpty())
        m_textColor = config::Settings{}.textColor;
    m_presetId = isKnownPreset(m_settings.presetId) ? m_settings.presetId : config::Settings{}.presetId;
    m_collapse = m_settings.collapseExamples;
    m_retrieval = m_settings.libraryRetrieval;

    setWindowTitle(QStringLiteral("Settings"));
    Qt::WindowFlags flags = windowFlags() | Qt::WindowStaysOnTopHint;
    // On macOS the system's own window frame stays; elsewhere the header, the close dot and the
    // grip stand in for it.
    if constexpr (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint;
    // Changing the flags of a visible window hides it in Qt, so this is done before show().
    setWindowFlags(flags);
    keepWithOwner(this); // above the overlay, and in the tray with it
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kWidth, kHeight);
    // Centred across the owner, 80 pixels below its top. An owner at x 100 and 600 wide gives 100
    // + 300 - 180 = 220, so both centres fall on 400. Without an owner the position is left to the
    // window system.
    if (owner)
        move(owner->x() + owner->width() / 2 - kWidth / 2, owner->y() + 80);
    setWidgetColors(this, BG);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* stripe = new QWidget(this);
    stripe->setFixedHeight(2);
    setWidgetColors(stripe, ACCENT);
    root->addWidget(stripe);
    buildHeader(root);
    buildBody(root);

    // The grip belongs to no layout: it is placed by hand here and again in resizeEvent(), and
    // raised so that the footer does not cover it.
    m_grip = new DotGrip(this);
    connect(m_grip, &DotGrip::pressed, this, &SettingsWindow::startResize);
    connect(m_grip, &DotGrip::dragged, this, &SettingsWindow::doResize);
    m_grip->move(width() - m_grip->width(), height() - m_grip->height());
    m_grip->raise();

    // These calls bring the new widgets in line with the members: preset highlight, custom prompt
    // visibility, the two button pairs, slider knobs and their labels.
    selectPreset(m_presetId);
    updateCollapseButtons();
    drawSlider();
    drawFontSizeSlider();
    show();
    fadeInWindow(this, 1.0);
}

// The row has no left margin, so the title's two leading spaces provide its indent; the stretch
// pushes the close dot to the right edge.
void SettingsWindow::buildHeader(QVBoxLayout* root) {
    m_header = new QWidget(this);
    setWidgetColors(m_header, HEADER_BG);
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(0, 6, 8, 6);
    row->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("  Settings"), m_header);
    title->setFont(ui::font(FONT(), 11, Weight::Bold));
    setWidgetColors(title, HEADER_BG, ACCENT);
    title->setAttribute(Qt::WA_TransparentForMouseEvents); // presses on the title move the window too
    row->addWidget(title);
    row->addStretch(1);
    // Closes without going through save(), so the edits are dropped.
    m_closeDot = makeCloseDot(m_header, [this] { close(); });
    row->addWidget(m_closeDot);
    new HeaderDrag(m_header, this);
    root->addWidget(m_header);
}

QLabel* SettingsWindow::sectionTitle(QWidget* parent, const QString& text) {
    return makeText(parent, text, FG_DIM, ui::font(FONT(), 8, Weight::Bold));
}

// Fills the column section by section from top to bottom, so the order of the code is the order on
// screen. Button highlights, slider knobs and number labels are left unset here; the constructor
// draws them afterwards.
void SettingsWindow::buildBody(QVBoxLayout* root) {
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, which suits a column that has no horizontal scroll
    // bar: content has to fit or wrap.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes straight to the controls inside; the view follows the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    setWidgetColors(scroll, BG);
    setWidgetColors(scroll->viewport(), BG);
    // A thin dark scroll bar, seen only when the window is shorter than its content.
    applyThemedScrollBars(scroll);
    auto* body = new QWidget(scroll);
    setWidgetColors(body, BG);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 6, 20, 4);
    column->setSpacing(0);

    auto addSection = [&](const QString& title) {
        column->addWidget(sectionTitle(body, title));
        column->addSpacing(2);
    };

    // Opacity.
    addSection(QStringLiteral("OPACITY"));
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        m_opacitySlider = new SliderCanvas(body, [this](int x) { sliderClick(x); });
        m_opacityLabel = makeText(body, {}, FG, ui::font(MONO(), 9));
        // Four digit widths plus 2 pixels hold a text such as "100%". The fixed width keeps the
        // label's left edge still while the number of digits changes.
        m_opacityLabel->setFixedWidth(QFontMetrics(m_opacityLabel->font()).horizontalAdvance(QStringLiteral("0000")) +
                                      2);
        row->addWidget(m_opacitySlider);
        row->addStretch(1);
        row->addWidget(m_opacityLabel);
        column->addLayout(row);
    }
    column->addSpacing(kSectionGap);

    // Font size.
    addSection(QStringLiteral("FONT SIZE"));
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        m_fontSlider = new SliderCanvas(body, [this](int x) { fontSizeClick(x); });
        m_fontLabel = makeText(body, {}, FG, ui::font(MONO(), 9));
        // Takes the opacity label's width so both values line up. setFixedWidth() resizes at once,
        // so width() is already right before the layout has run, but the opacity row has to be
        // built first.
        m_fontLabel->setFixedWidth(m_opacityLabel->width());
        row->addWidget(m_fontSlider);
        row->addStretch(1);
        row->addWidget(m_fontLabel);
        column->addLayout(row);
    }
    column->addSpacing(kSectionGap);

    // Text colour.
    addSection(QStringLiteral("TEXT COLOR"));
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        m_palette = new PaletteCanvas(body, [this](QPoint p) { pickColor(p); });
        m_preview = new ColorPreview(body);
        // The preview gets its first colour here, since the drawing calls at the end of the
        // constructor do not cover it; later ones come from pickColor().
        m_preview->setColor(m_textColor);
        row->addWidget(m_palette);
        row->addSpacing(6);
        row->addWidget(m_preview);
        row->addStretch(1);
        column->addLayout(row);
    }
    column->addSpacing(kSectionGap);

    // Prompt preset: three equal columns, in table order.
    addSection(QStringLiteral("PROMPT PRESET"));
    {
        auto* grid = new QGridLayout;
        grid->setSpacing(2);
        const auto& all = answering::presets();
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            const answering::Preset& preset = all[static_cast<size_t>(i)];
            const QString text = QLatin1Char(' ') + preset.icon + QLatin1Char(' ') + preset.name + QLatin1Char(' ');
            // A copy for the callbacks below, which outlive this turn of the loop.
            const QString id = preset.id;
            auto* button = makeLabelButton(
                body, text, [this, id] { selectPreset(id); }, INK_700, INK_600, INK_300, INK_100, ui::font(FONT(), 8),
                6, 3);
            button->setTextFormat(Qt::PlainText);
            button->setAccessibleName(preset.name); // read without its symbol
            // The callback reads m_presetId each time it is asked, so the button holds no selected
            // state of its own that could fall out of step.
            button->makeChoice([this, id] { return m_presetId == id; });
            // Three equal columns whatever the names' lengths: a long name wraps inside its button.
            button->setWordWrap(true);
            button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            // Room for a wrapped name's two lines in every button, so no row cuts its second line.
            button->setMinimumHeight(2 * QFontMetrics(button->font()).lineSpacing() + button->contentsMargins().top() +
                                     button->contentsMargins().bottom());
            // Kept with its id so that selectPreset() can restyle the whole set.
            m_presetButtons.emplace_back(id, button);
            // Fills row by row: index 4 lands in row 1, column 1.
            grid->addWidget(button, i / 3, i % 3);
        }
        // Equal stretch shares the width evenly; it works together with the ignored width hints
        // above, without which a long name would claim more room.
        for (int c = 0; c < 3; ++c)
            grid->setColumnStretch(c, 1);
        column->addLayout(grid);
    }
    column->addSpacing(4);

    // The custom prompt, shown while "custom" is selected.
    m_customFrame = new QWidget(body);
    setWidgetColors(m_customFrame, BG);
    {
        auto* box = new QVBoxLayout(m_customFrame);
        box->setContentsMargins(0, 0, 0, 6);
        box->setSpacing(0);
        m_customPromptText = new QPlainTextEdit(m_customFrame);
        m_customPromptText->setAccessibleName(QStringLiteral("Custom prompt"));
        m_customPromptText->setFont(ui::font(MONO(), 9));
        m_customPromptText->setFrameShape(QFrame::NoFrame);
        m_customPromptText->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        m_customPromptText->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        styleField(m_customPromptText, 4);
        applyThemedScrollBars(m_customPromptText); // a long prompt scrolls with the dark bar too
        const QFontMetrics metrics(m_customPromptText->font());
        // Three lines, plus 8 for the 4 pixels of padding styleField() puts above and below, plus
        // the document's margin on both sides. With a line spacing of 14 and a margin of 4 that is
        // 42 + 8 + 8 = 58.
        m_customPromptText->setFixedHeight(metrics.lineSpacing() * 3 + 8 + // a longer prompt scrolls
                                           2 * static_cast<int>(m_customPromptText->document()->documentMargin()));
        // Loaded whichever preset is selected, because currentMapping() reads the prompt back from
        // this widget even while its frame is hidden.
        m_customPromptText->setPlainText(m_settings.customPrompt);
        box->addWidget(m_customPromptText);
        box->addSpacing(2);
        m_pasteBtn = makeLabelButton(
            m_customFrame, QStringLiteral("Paste"), [this] { pasteCustomPrompt(); }, INK_700, INK_600, INK_300, INK_100,
            ui::font(FONT(), 8), 8, 1);
        box->addWidget(m_pasteBtn, 0, Qt::AlignRight);
    }
    // While hidden, the frame takes no room in the column, so the sections below move up.
    column->addWidget(m_customFrame);

    // Hotkeys: free text, checked by the hotkey registration, not here.
    addSection(QStringLiteral("HOTKEYS"));
    // Adds one caption and field to the column and returns the field, whose text currentMapping()
    // reads later. It captures the local layout by reference, so it is usable only during this
    // method.
    auto hotkeyRow = [&](const QString& caption, const QString& value) {
        auto* row = new QHBoxLayout;
        row->setSpacing(0);
        row->addWidget(makeText(body, caption, FG, ui::font(FONT(), 9)));
        row->addStretch(1);
        auto* field = new QLineEdit(value, body);
        field->setAccessibleName(caption + QStringLiteral(" hotkey"));
        field->setFont(ui::font(MONO(), 10));
        field->setFrame(false);
        styleField(field, 3);
        // Wide enough for 18 characters: at 7 pixels each, 18 * 7 + 4 = 130. Longer text scrolls
        // inside the field.
        field->setFixedWidth(QFontMetrics(field->font()).horizontalAdvance(QLatin1Char('x')) * 18 + 4);
        row->addWidget(field);
        column->addLayout(row);
        return field;
    };
    m_hkCut = hotkeyRow(QStringLiteral("Cut & Answer"), m_settings.hotkeyCut);
    column->addSpacing(6);
    m_hkPause = hotkeyRow(QStringLiteral("Pause / Resume"), m_settings.hotkeyPause);
    column->addSpacing(kSectionGap);

    // Examples: folded or open when an answer arrives.
    addSection(QStringLiteral("EXAMPLES"));
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        // Resting and hover colours are equal, so neither button reacts to the pointer;
        // updateCollapseButtons() gives the chosen one its accent.
        m_collapsedBtn = makeLabelButton(
            body, QStringLiteral(" Collapsed "), [this] { setCollapse(true); }, INK_700, INK_700, INK_300, INK_300,
            ui::font(FONT(), 8, Weight::Bold), 8, 3);
        m_expandedBtn = makeLabelButton(
            body, QStringLiteral(" Expanded "), [this] { setCollapse(false); }, INK_700, INK_700, INK_300, INK_300,
            ui::font(FONT(), 8, Weight::Bold), 8, 3);
        // Both callbacks read the one flag, one of them negated, so exactly one of the pair
        // reports itself as chosen.
        m_collapsedBtn->makeChoice([this] { return m_collapse; });
        m_expandedBtn->makeChoice([this] { return !m_collapse; });
        row->addWidget(m_collapsedBtn);
        row->addWidget(m_expandedBtn);
        row->addStretch(1);
        column->addLayout(row);
    }
    column->addSpacing(kSectionGap);

    // Long files in the context: their passages that fit each question, or their beginning only.
    addSection(QStringLiteral("LONG FILES"));
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(4);
        m_passagesBtn = makeLabelButton(
            body, QStringLiteral(" Best passages "), [this] { setRetrieval(true); }, INK_700, INK_700, INK_300, INK_300,
            ui::font(FONT(), 8, Weight::Bold), 8, 3);
        m_beginningBtn = makeLabelButton(
            body, QStringLiteral(" Beginning only "), [this] { setRetrieval(false); }, INK_700, INK_700, INK_300,
            INK_300, ui::font(FONT(), 8, Weight::Bold), 8, 3);
        new ToolTip(m_passagesBtn, QStringLiteral("A file too long for one question sends the passages of the "
                                                  "whole file that fit the question best"));
        new ToolTip(m_beginningBtn, QStringLiteral("A file too long for one question sends only its beginning"));
        m_passagesBtn->makeChoice([this] { return m_retrieval; });
        m_beginningBtn->makeChoice([this] { return !m_retrieval; });
        row->addWidget(m_passagesBtn);
        row->addWidget(m_beginningBtn);
        row->addStretch(1);
        column->addLayout(row);
    }
    column->addSpacing(kSectionGap);
    // Takes up spare height in a tall window, so the sections stay together at the top.
    column->addStretch(1);

    // Handed over once its layout is in place, as QScrollArea requires; the scroll area owns the
    // body from here on.
    scroll->setWidget(body);
    // The stretch factor gives the scroll area all the height the footer leaves.
    root->addWidget(scroll, 1);

    // The buttons stand below the scrolled part, so they are on screen whatever the options above
    // take (the custom prompt, a taller font).
    auto* footer = new QWidget(this);
    setWidgetColors(footer, BG);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(20, 4, 20, 10);
    row->setSpacing(0);
    m_hintsBtn = makeLabelButton(
        footer, QStringLiteral("  Hints  "), [this] { showHints(); }, INK_700, INK_600, INK_300, INK_100,
        ui::font(FONT(), 9), 0, 4);
    m_saveBtn = makeLabelButton(
        footer, QStringLiteral("  Save & Apply  "), [this] { save(); }, ACCENT_DEEP, ACCENT_HOV, WHITE, WHITE,
        ui::font(FONT(), 10, Weight::Bold), 0, 5);
    row->addWidget(m_hintsBtn);
    row->addStretch(1);
    row->addWidget(m_saveBtn);
    root->addWidget(footer);
}

// ---- Sliders and palette ---------------------------------------------------------------------------

void SettingsWindow::drawSlider() {
    // Rounded, not cut: 0.57 * 100.0 comes out just below 57 in floating point, and a plain cast
    // would show 56%.
    m_opacityLabel->setText(QString::number(static_cast<int>(std::lround(m_opacityVal * 100.0))) + QLatin1Char('%'));
    m_opacitySlider->setFraction(opacityFraction(m_opacityVal));
}

void SettingsWindow::drawFontSizeSlider() {
    m_fontLabel->setText(QString::number(m_fontSizeVal) + QStringLiteral("px"));
    m_fontSlider->setFraction(fontSizeFraction(m_fontSizeVal));
}

// Turns the pointer's x into an opacity and redraws label and knob from the result, so the knob
// shows the value held and not the raw pointer position.
void SettingsWindow::sliderClick(int x) {
    m_opacityVal = opacityAtX(x);
    drawSlider();
}

void SettingsWindow::fontSizeClick(int x) {
    m_fontSizeVal = fontSizeAtX(x);
    drawFontSizeSlider();
}

// Changes the working colour and its preview only; text elsewhere keeps its colour until save().
void SettingsWindow::pickColor(QPoint position) {
    m_textColor = paletteColorAt(position.x(), position.y());
    m_preview->setColor(m_textColor);
}

// ---- Presets, examples, paste, hints ----------------------------------------------------------------

void SettingsWindow::selectPreset(const QString& id) {
    // Set before the loop, because announceStateChange() concerns buttons whose choice callbacks
    // read this member. The id is not checked here: the constructor passes one it has checked, and
    // each button passes its own.
    m_presetId = id;
    for (const auto& [presetId, button] : m_presetButtons) {
        // A copy of the button's font, so only its weight changes and the family and size stay.
        QFont f = button->font();
        if (presetId == id) {
            // The selected button keeps its look under the pointer.
            f.setBold(true);
            button->hoverRetarget(ACCENT_DEEP, ACCENT_DEEP, WHITE, WHITE);
        } else {
            f.setBold(false);
            button->hoverRetarget(INK_700, INK_600, INK_300, INK_100);
        }
        button->setFont(f);
        announceStateChange(button);
    }
    // Hiding keeps the text: it is stored on save whichever preset is chosen.
    m_customFrame->setVisible(id == QLatin1String("custom"));
}

void SettingsWindow::setCollapse(bool collapsed) {
    m_collapse = collapsed;
    updateCollapseButtons();
}

void SettingsWindow::setRetrieval(bool passages) {
    m_retrieval = passages;
    updateCollapseButtons();
}

// Restyles both pairs, examples and long files, whichever flag changed; setCollapse() and
// setRetrieval() set their flag first and then call this.
void SettingsWindow::updateCollapseButtons() {
    const auto look = [](LabelButton* button, bool active) {
        if (active)
            button->hoverRetarget(ACCENT_DEEP, ACCENT_DEEP, WHITE, WHITE);
        else
            button->hoverRetarget(INK_700, INK_700, INK_300, INK_300);
    };
    look(m_collapsedBtn, m_collapse);
    look(m_expandedBtn, !m_collapse);
    look(m_passagesBtn, m_retrieval);
    look(m_beginningBtn, !m_retrieval);
    for (LabelButton* button : {m_collapsedBtn, m_expandedBtn, m_passagesBtn, m_beginningBtn})
        announceStateChange(button);
}

// Replaces the whole prompt, not just the selection, and resets the field's undo history. A
// clipboard without text, or with an empty one, leaves the prompt as it is.
void SettingsWindow::pasteCustomPrompt() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data || !data->hasText())
        return;
    const QString text = data->text();
    if (text.isEmpty())
        return;
    m_customPromptText->setPlainText(text);
}

// m_owner is null when no owner was given or it has been destroyed; the button then does nothing.
void SettingsWindow::showHints() {
    if (m_owner)
        new OnboardingWindow(m_owner);
}

// ---- Save ---------------------------------------------------------------------------------------------

config::Settings SettingsWindow::currentMapping() const {
    config::Settings s = m_settings; // what the window does not show stays as it was
    s.opacity = m_opacityVal;
    s.fontSize = m_fontSizeVal;
    s.textColor = m_textColor;
    // Surrounding blanks are dropped from the hotkeys and the prompt, so a field holding only
    // spaces is stored as empty.
    s.hotkeyCut = m_hkCut->text().trimmed();
    s.hotkeyPause = m_hkPause->text().trimmed();
    s.presetId = m_presetId;
    s.customPrompt = m_customPromptText->toPlainText().trimmed();
    s.collapseExamples = m_collapse;
    s.libraryRetrieval = m_retrieval;
    return s;
}

// If only the font size was moved from 10 to 12, the change set holds just that, and a preset the
// host switched to meanwhile survives.
void SettingsWindow::save() {
    // Only what this window changed is written and applied: a chat switched meanwhile keeps the
    // preset it brought unless the preset was picked here.
    const util::JsonObject changed = currentMapping().changedFrom(m_settings);
    // With a host, the changes go to its writer and are then laid over its current settings, not
    // over the copy read at opening; this happens even for an empty set. Without a host they go
    // straight to the store, and an empty set writes nothing.
    if (m_host) {
        m_host->settingsWriter().merge(changed);
        m_host->applySettings(config::Settings::fromJson(changed, m_host->userSettings()));
    } else if (!changed.isEmpty()) {
        config::saveSettings(changed);
    }
    // Comes last, since closing also schedules the window's deletion.
    close();
}

// ---- Moving and resizing ------------------------------------------------------------------------------

void SettingsWindow::startResize(QPoint globalPos) {
    // Remembers the pointer and window size at the press; doResize() measures each drag from these
    // two.
    m_resizeStart = globalPos;
    m_resizeSize = size();
}

void SettingsWindow::doResize(QPoint globalPos) {
    // Measured from the press, not from the previous move, so hitting the minimum loses nothing.
    // From a width of 360, dragging 100 left gives 260, held at 320; coming back to 30 left gives
    // 330, with the corner under the pointer again. Screen coordinates are needed because the grip
    // itself moves as the window resizes.
    const QPoint delta = globalPos - m_resizeStart;
    resize(std::max(kMinWidth, m_resizeSize.width() + delta.x()),
           std::max(kMinHeight, m_resizeSize.height() + delta.y()));
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The grip is created late in the constructor, so a resize event arriving before that finds it
    // null.
    if (m_grip) {
        m_grip->move(width() - m_grip->width(), height() - m_grip->height());
        m_grip->raise();
    }
}

} // namespace lectaro::ui
