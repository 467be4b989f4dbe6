#include "ui/popups/RatingWindow.h"

#include "core/client/ServiceClient.h"
#include "core/config/Constants.h"
#include "core/util/PostToUi.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace lectaro::ui {

RatingWindow::RatingWindow(AssistantApp* app, std::function<void()> onDone)
    : QWidget(app,
              // A dialog: on X11 only dialogs (and tools) carry the transient-for mark.
              Qt::Dialog | Qt::WindowStaysOnTopHint | (config::IS_MACOS ? Qt::WindowFlags() : Qt::FramelessWindowHint)),
      m_app(app), m_onDone(std::move(onDone)) {
    setWindowTitle(QStringLiteral("Rating")); // the name screen readers give the window
    setFixedSize(kWidth, kHeight);
    const QRect a = app->geometry();
    move(a.x() + a.width() / 2 - kWidth / 2, a.y() + a.height() / 2 - kHeight / 2);
    setWidgetColors(this, BG);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* strip = new QWidget(this);
    strip->setFixedHeight(2);
    setWidgetColors(strip, ACCENT);
    root->addWidget(strip);

    auto* title = new QLabel(QStringLiteral("Rate your session"), this);
    title->setFont(themeFont(FONT(), 11, Weight::Bold));
    setWidgetColors(title, BG, QString(FG));
    title->setAlignment(Qt::AlignCenter);
    title->setContentsMargins(0, 10, 0, 10);
    root->addWidget(title);

    auto* stars = new QHBoxLayout;
    stars->setSpacing(0);
    stars->addStretch(1);
    for (int i = 0; i < 5; ++i) {
        // Tab reaches each star and Enter or Space chooses it; screen readers hear "3 stars", on
        // while it is the chosen rating. The mouse is handled by the window's filter.
        auto* star = new PressLabel(
            QStringLiteral("*"), this, [this, i] { selectStar(i + 1); }, QAccessible::RadioButton);
        star->setSpokenName(i == 0 ? QStringLiteral("1 star") : QStringLiteral("%1 stars").arg(i + 1));
        star->setCheckedBy([this, i] { return m_rating == i + 1; });
        star->setFont(themeFont(FONT(), 22));
        setWidgetColors(star, BG, QString(INK_500));
        star->setContentsMargins(6, 0, 6, 0);
        star->setCursor(Qt::PointingHandCursor);
        star->setProperty("star", i + 1);
        star->installEventFilter(this);
        m_starLabels[size_t(i)] = star;
        stars->addWidget(star);
    }
    stars->addStretch(1);
    root->addLayout(stars);
    root->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addStretch(1);
    m_skipBtn = makeLabelButton(
        this, QStringLiteral("Not now"), [this] { skip(); }, INK_700, INK_600, INK_300, INK_100, themeFont(FONT(), 9),
        10, 3);
    m_submitBtn = makeLabelButton(
        this, QStringLiteral("Submit"), [this] { submit(); }, ACCENT_DEEP, ACCENT_HOV, WHITE, WHITE,
        themeFont(FONT(), 9, Weight::Bold), 10, 3);
    m_submitBtn->setState(QStringLiteral("disabled"));
    for (LabelButton* b : {m_skipBtn, m_submitBtn}) {
        buttons->addSpacing(4);
        buttons->addWidget(b);
        buttons->addSpacing(4);
    }
    buttons->addStretch(1);
    root->addLayout(buttons);
    root->addStretch(1);

    // A click on the overlay (its header, a button) must not bury the question: the window manager
    // keeps a transient window above the window it belongs to.
    app->installEventFilter(this);
    winId(); // the native window, so that it can be marked
    if (windowHandle() && app->windowHandle())
        windowHandle()->setTransientParent(app->windowHandle());

    show();
    raise();
    fadeInWindow(this);
}

void RatingWindow::bringToFront() {
    if (m_finished)
        return;
    show();
    raise();
    activateWindow();
}

void RatingWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) { // as "Not now"
        skip();
        return;
    }
    QWidget::keyPressEvent(event);
}

RatingWindow::~RatingWindow() = default;

void RatingWindow::hoverStars(int number) {
    for (int i = 0; i < 5; ++i)
        setWidgetColors(m_starLabels[size_t(i)], BG, QString(i < number ? GOLD : INK_500));
}

void RatingWindow::drawStars() {
    hoverStars(m_rating);
}

void RatingWindow::selectStar(int number) {
    const int before = m_rating;
    m_rating = number;
    drawStars();
    if (before != number) {
        if (before >= 1)
            announceStateChange(m_starLabels[size_t(before - 1)]);
        announceStateChange(m_starLabels[size_t(number - 1)]);
    }
    m_submitBtn->setState(QStringLiteral("normal"));
}

void RatingWindow::submit() {
    if (m_finished)
        return;
    if (m_rating > 0 && m_app) {
        // The overlay's run() waits for the request (at most kSendWaitMs) before the program ends;
        // the request's own connect and read limits are as short, so it ends about as soon.
        std::function<void()> release = m_app->holdExit(kSendWaitMs);
        std::shared_ptr<util::PostGuard> guard = m_app->postGuard();
        // The overlay owns the request: this popup goes at once.
        m_app->requests().start([service = m_app->serviceClient(), rating = m_rating, guard,
                                 release = std::move(release)](const util::BackgroundTasks::Control& control) {
            const client::AbortScope abortWithTheOverlay(control.cancelFlag());
            service.rateSession(rating, kSendWaitMs / 1000.0); // the reply is not used
            guard->post(release);
        });
    }
    finish();
}

void RatingWindow::skip() {
    finish();
}

void RatingWindow::finish() {
    if (m_finished)
        return;
    m_finished = true;
    hide();
    deleteLater();
    if (m_onDone)
        m_onDone();
}

bool RatingWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_app) {
        if (event->type() == QEvent::WindowActivate && !m_finished)
            QTimer::singleShot(0, this, [this] { raise(); }); // after the window manager's own raise
        return false;
    }
    const int number = watched->property("star").toInt();
    if (number < 1)
        return false;
    switch (event->type()) {
    case QEvent::Enter:
        hoverStars(number);
        break;
    case QEvent::Leave:
        drawStars();
        break;
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            selectStar(number);
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

void RatingWindow::closeEvent(QCloseEvent* event) {
    // The window manager's close acts as "Not now".
    event->accept();
    skip();
}

} // namespace lectaro::ui
