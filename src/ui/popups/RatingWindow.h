#pragma once

#include "ui/common/PopupHosts.h"

#include <QWidget>

#include <array>
#include <functional>

class QLabel;

namespace lectaro::ui {

class LabelButton;

// The small popup that asks for a one-to-five-star rating of the session when the overlay closes.
// Whatever the user does, the popup goes and the completion callback runs once. A chosen rating is
// handed to the host, which sends it in the background and waits for it (at most three seconds)
// before the program ends, so the rating is not lost when the program ends right after.
// It is a window of its own, transient for its owner, the overlay (the window manager keeps it
// above it), and comes back to the front whenever the owner is activated while it is open.
class RatingWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 160;
    static constexpr int kSendWaitMs = 3000;

    // Builds, places (centred on `owner`) and shows the popup; `onDone` runs when it closes. `host`
    // must outlive the popup (the owner, as a rule).
    RatingWindow(QWidget* owner, RatingHost* host, std::function<void()> onDone);
    ~RatingWindow() override;

    int rating() const { return m_rating; }
    QLabel* star(int number) const { return m_starLabels.at(size_t(number - 1)); }
    LabelButton* submitButton() const { return m_submitBtn; }
    LabelButton* skipButton() const { return m_skipBtn; }

    void hoverStars(int number); // stars 1..number gold, the rest dim
    void drawStars();            // the stars of the chosen rating
    void selectStar(int number); // chooses the rating and enables "Submit"
    void submit();               // sends the rating (if any) and closes
    void skip();                 // "Not now": closes without sending
    void bringToFront();         // shown, raised and active
    // The owner was asked to close again while the popup is up, perhaps under it: the first time
    // the popup comes to the front, the next answers it with "Not now" (and the owner closes).
    void closeRequestedAgain();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void finish();

    QWidget* m_owner;
    RatingHost* m_host;
    std::function<void()> m_onDone;
    int m_rating = 0;
    int m_closeRequests = 0;
    bool m_finished = false;
    std::array<QLabel*, 5> m_starLabels{};
    LabelButton* m_submitBtn = nullptr;
    LabelButton* m_skipBtn = nullptr;
};

} // namespace lectaro::ui
