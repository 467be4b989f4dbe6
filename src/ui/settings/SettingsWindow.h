#pragma once

#include "core/config/ConfigStore.h"
#include "ui/common/PopupHosts.h"

#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace lectaro::ui {

class ColorPreview;
class DotGrip;
class LabelButton;
class PaletteCanvas;
class SliderCanvas;

// The settings popup: opacity, font size, text colour, prompt preset (with the custom prompt),
// the two hotkeys, the folding of examples and how long files go with questions. It edits a private copy read once from
// the store; "  Save & Apply  " stores it and hands it to the host, closing any other way discards it. Stored values
// a slider cannot show (a hand-edited file) are brought into the slider's range in the window only; the file keeps them
// until the user saves.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // Builds the window over `owner` (its child, so it goes with it), shows it and fades it in.
    // `host` (the owner, as a rule) gets what is saved; without one the store alone does.
    SettingsWindow(QWidget* owner, SettingsHost* host);

    // ---- Actions (the window's own controls call these; tests drive them through the widgets) ----
    void save();                          // "  Save & Apply  "
    void selectPreset(const QString& id); // a preset button
    void setCollapse(bool collapsed);     // " Collapsed " / " Expanded "
    void setRetrieval(bool passages);     // " Best passages " / " Beginning only "
    void pasteCustomPrompt();             // "Paste"
    void showHints();                     // "  Hints  "
    void sliderClick(int x);              // opacity slider, press or drag at x
    void fontSizeClick(int x);            // font-size slider, press or drag at x
    void pickColor(QPoint position);      // palette, press or drag

    // ---- What the window holds now (tests) ----
    double opacityValue() const { return m_opacityVal; }
    int fontSizeValue() const { return m_fontSizeVal; }
    QString textColor() const { return m_textColor; }
    QString presetId() const { return m_presetId; }
    bool collapseExamples() const { return m_collapse; }
    bool libraryRetrieval() const { return m_retrieval; }
    // The mapping "  Save & Apply  " would store now.
    config::Settings currentMapping() const;

    // ---- Widgets (tests) ----
    QWidget* header() const { return m_header; }
    SliderCanvas* opacitySlider() const { return m_opacitySlider; }
    SliderCanvas* fontSizeSlider() const { return m_fontSlider; }
    QLabel* opacityLabel() const { return m_opacityLabel; }
    QLabel* fontSizeLabel() const { return m_fontLabel; }
    PaletteCanvas* palette() const { return m_palette; }
    ColorPreview* colorPreview() const { return m_preview; }
    const std::vector<std::pair<QString, LabelButton*>>& presetButtons() const { return m_presetButtons; }
    QWidget* customPromptFrame() const { return m_customFrame; }
    QPlainTextEdit* customPromptText() const { return m_customPromptText; }
    LabelButton* pasteButton() const { return m_pasteBtn; }
    QLineEdit* hotkeyCutField() const { return m_hkCut; }
    QLineEdit* hotkeyPauseField() const { return m_hkPause; }
    LabelButton* collapsedButton() const { return m_collapsedBtn; }
    LabelButton* expandedButton() const { return m_expandedBtn; }
    LabelButton* passagesButton() const { return m_passagesBtn; }
    LabelButton* beginningButton() const { return m_beginningBtn; }
    LabelButton* hintsButton() const { return m_hintsBtn; }
    LabelButton* saveButton() const { return m_saveBtn; }
    QWidget* closeDot() const { return m_closeDot; }
    DotGrip* resizeGrip() const { return m_grip; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildHeader(QVBoxLayout* root);
    void buildBody(QVBoxLayout* root);
    QLabel* sectionTitle(QWidget* parent, const QString& text);
    void drawSlider();
    void drawFontSizeSlider();
    void updateCollapseButtons();
    void startResize(QPoint globalPos);
    void doResize(QPoint globalPos);

    QPointer<QWidget> m_owner;
    SettingsHost* m_host;
    config::Settings m_settings; // as read when the window opened
    double m_opacityVal = 0.82;
    int m_fontSizeVal = 10;
    QString m_textColor;
    QString m_presetId;
    bool m_collapse = true;
    bool m_retrieval = true;
    QPoint m_resizeStart;
    QSize m_resizeSize;

    QWidget* m_header = nullptr;
    QWidget* m_closeDot = nullptr;
    SliderCanvas* m_opacitySlider = nullptr;
    SliderCanvas* m_fontSlider = nullptr;
    QLabel* m_opacityLabel = nullptr;
    QLabel* m_fontLabel = nullptr;
    PaletteCanvas* m_palette = nullptr;
    ColorPreview* m_preview = nullptr;
    std::vector<std::pair<QString, LabelButton*>> m_presetButtons;
    QWidget* m_customFrame = nullptr;
    QPlainTextEdit* m_customPromptText = nullptr;
    LabelButton* m_pasteBtn = nullptr;
    QLineEdit* m_hkCut = nullptr;
    QLineEdit* m_hkPause = nullptr;
    LabelButton* m_collapsedBtn = nullptr;
    LabelButton* m_expandedBtn = nullptr;
    LabelButton* m_passagesBtn = nullptr;
    LabelButton* m_beginningBtn = nullptr;
    LabelButton* m_hintsBtn = nullptr;
    LabelButton* m_saveBtn = nullptr;
    DotGrip* m_grip = nullptr;
};

} // namespace lectaro::ui
