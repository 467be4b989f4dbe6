#pragma once

#include "core/onboarding/HintTexts.h"

#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QLabel;

namespace lectaro::ui {

class LabelButton;

// The usage hints: seventeen steps paged one at a time with "Back" and "Next" ("Done" on the last),
// in English, Russian or Ukrainian. Steps with a picture get a larger window; the window re-centres
// on the overlay at every step. Each kind of step keeps one size per language: the given size, or
// taller once when the language's longest step needs it, so every text is shown whole and the
// window does not jump from step to step. "Done", the close mark, Escape and the window manager's
// close all leave it (the hints count as seen from the moment they are shown). On Linux and Windows
// the macOS-only steps say so.
class OnboardingWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSizeText{380, 240};
    static constexpr QSize kSizeImage{520, 520};
    static constexpr QSize kPictureBox{460, 300};

    // Builds the window over `app` (a child window of it), shows step 1 in the first language and
    // fades it in.
    explicit OnboardingWindow(QWidget* app);

    const std::vector<onboarding::HintStep>& currentSteps() const;
    void setLang(const QString& code);
    void prev();
    void next(); // on the last step: closes the window
    // The picture of a step, fitted into 460 x 300 (never enlarged) and cached; absent when the file
    // is missing (looked for again next time) or cannot be read.
    std::optional<QPixmap> loadImage(const QString& fileName);
    // The height the window takes for a step of the current language (with or without a picture).
    int stepHeight(bool withPicture) const { return withPicture ? m_imageHeight : m_textHeight; }

    int step() const { return m_step; }
    QString lang() const { return m_lang; }
    QLabel* titleLabel() const { return m_titleLbl; }
    QLabel* descLabel() const { return m_descLbl; }
    QLabel* imageLabel() const { return m_imgLbl; }
    QLabel* counterLabel() const { return m_counterLbl; }
    QLabel* noteLabel() const { return m_noteLbl; } // "macOS only ..." on other systems
    QWidget* closeMark() const { return m_closeMark; }
    QWidget* buttonBar() const { return m_bar; }
    LabelButton* prevButton() const { return m_prevBtn; }
    LabelButton* nextButton() const { return m_nextBtn; }
    const std::vector<std::pair<QString, LabelButton*>>& langButtons() const { return m_langButtons; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    // Sizes the two kinds of step for the current language: the given size, or the tallest step's.
    void measureSteps();
    // The height a step needs at a window width, from its texts laid out at that width.
    int neededHeight(const onboarding::HintStep& step, int width) const;
    QString noteFor(const onboarding::HintStep& step) const;

    QPointer<QWidget> m_app;
    int m_step = 0;
    QString m_lang;
    QHash<QString, QPixmap> m_photoCache;
    std::vector<std::pair<QString, LabelButton*>> m_langButtons;
    QLabel* m_titleLbl = nullptr;
    QLabel* m_descLbl = nullptr;
    QLabel* m_imgLbl = nullptr;
    QLabel* m_counterLbl = nullptr;
    QLabel* m_noteLbl = nullptr;
    QWidget* m_closeMark = nullptr;
    QWidget* m_top = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_bar = nullptr;
    int m_textHeight = kSizeText.height();
    int m_imageHeight = kSizeImage.height();
    LabelButton* m_prevBtn = nullptr;
    LabelButton* m_nextBtn = nullptr;
};

} // namespace lectaro::ui
