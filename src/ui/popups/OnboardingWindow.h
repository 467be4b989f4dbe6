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
// on the overlay at every step. It closes only through "Done".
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

    int step() const { return m_step; }
    QString lang() const { return m_lang; }
    QLabel* titleLabel() const { return m_titleLbl; }
    QLabel* descLabel() const { return m_descLbl; }
    QLabel* imageLabel() const { return m_imgLbl; }
    QLabel* counterLabel() const { return m_counterLbl; }
    LabelButton* prevButton() const { return m_prevBtn; }
    LabelButton* nextButton() const { return m_nextBtn; }
    const std::vector<std::pair<QString, LabelButton*>>& langButtons() const { return m_langButtons; }

private:
    void render();

    QPointer<QWidget> m_app;
    int m_step = 0;
    QString m_lang;
    QHash<QString, QPixmap> m_photoCache;
    std::vector<std::pair<QString, LabelButton*>> m_langButtons;
    QLabel* m_titleLbl = nullptr;
    QLabel* m_descLbl = nullptr;
    QLabel* m_imgLbl = nullptr;
    QLabel* m_counterLbl = nullptr;
    LabelButton* m_prevBtn = nullptr;
    LabelButton* m_nextBtn = nullptr;
};

} // namespace lectaro::ui
