#include "ui/login/LoginWindow.h"

#include "core/client/ServiceClient.h"
#include "core/config/ConfigStore.h"
#include "core/config/Constants.h"
#include "core/util/DisplayText.h"
#include "core/util/PostToUi.h"
#include "ui/login/LoginEntry.h"
#include "ui/popups/PopupChrome.h"
#include "ui/theme/FadeIn.h"
#include "ui/theme/Fonts.h"
#include "ui/theme/HoverFade.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"
#include "ui/theme/PressLabel.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace lectaro::ui {

namespace {

QLabel* makeText(QWidget* parent, const QString& text, const QString& color, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // server messages and codes are never read as markup
    label->setFont(font);
    setWidgetColors(label, BG, color);
    return label;
}

// Shown both when the attempts run out and when a later check fails.
const QString kCodeExpired = QStringLiteral("Code expired. Try again.");
const QString kNoKeyring = QStringLiteral("This session will not be remembered: no keyring answers. Install "
                                          "gnome-keyring, KeePassXC or KWallet to stay signed in.");

// Messages from the service are shown as one cleaned line of bounded length, with a break
// opportunity in every long run so the wrapped label stays inside the window.
constexpr qsizetype kStatusMaxChars = 300;
constexpr qsizetype kStatusLongRun = 30;
constexpr qsizetype kCodeMaxChars = 32;

} // namespace

LoginWindow::LoginWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    buildUi();

    // The keyring is probed only when no token was loaded. The timer is tied to this window and
    // dies with it. tryAutoLogin() reads m_baseUrl when the timer fires, so a setBaseUrl() call
    // made right after construction still counts.
    const QString saved = config::loadAuthToken();
    if (!saved.isEmpty())
        QTimer::singleShot(AUTO_LOGIN_DELAY_MS, this, [this, saved] { tryAutoLogin(saved); });
    else
        checkKeyring();

    fadeInWindow(this, 1.0);
}

LoginWindow::~LoginWindow() {
    m_guard->release(); // first: a reply from now on is not posted at all
    m_alive->store(false);
    m_requests.cancel(); // requests under way end at once, so the wait is short
    m_requests.wait();
}

void LoginWindow::buildUi() {
    setWindowTitle(QStringLiteral("Lectaro - Login"));
    Qt::WindowFlags flags = windowFlags() | Qt::WindowStaysOnTopHint;
    // Only macOS keeps the system frame; elsewhere the header moves and closes the window.
    if constexpr (!config::IS_MACOS)
        flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    setGeometry(100, 100, 380, 400);
    setWindowOpacity(1.0);
    setWidgetColors(this, BG);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header: title on the left, close mark on the right; dragging the strip moves the window.
    m_header = new QWidget(this);
    setWidgetColors(m_header, BG2);
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 4, 4, 4);
    headerRow->setSpacing(0);
    m_titleLabel = new QLabel(QStringLiteral("  Lectaro"), m_header);
    m_titleLabel->setFont(ui::font(FONT(), 11, Weight::Bold));
    setWidgetColors(m_titleLabel, BG2, ACCENT);
    // A button to screen readers and the keyboard, named as the overlay's close dot is.
    auto* close = new PressLabel(QStringLiteral(" X "), m_header, [this] { onClose(); });
    close->setSpokenName(QStringLiteral("Close"));
    m_closeLabel = close;
    m_closeLabel->setFont(ui::font(FONT(), 11));
    m_closeLabel->setCursor(Qt::PointingHandCursor);
    setWidgetColors(m_closeLabel, BG2, INK_400);
    headerRow->addWidget(m_titleLabel);
    headerRow->addStretch(1);
    headerRow->addWidget(m_closeLabel);
    new HeaderDrag(m_header, this);
    m_titleLabel->installEventFilter(this);
    m_closeLabel->installEventFilter(this);
    root->addWidget(m_header);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(40, 0, 40, 0);
    body->setSpacing(0);
    root->addLayout(body);

    body->addSpacing(15);
    body->addWidget(makeText(this, QStringLiteral("Login to continue"), FG_DIM, ui::font(FONT(), 9)), 0,
                    Qt::AlignHCenter);
    body->addSpacing(15);

    body->addWidget(makeText(this, QStringLiteral("USERNAME"), FG_DIM, ui::font(FONT(), 8, Weight::Bold)), 0,
                    Qt::AlignLeft);
    body->addSpacing(2);
    m_username = new LoginEntry(this, false);
    m_username->setAccessibleName(QStringLiteral("Username"));
    body->addWidget(m_username);
    body->addSpacing(8);

    body->addWidget(makeText(this, QStringLiteral("PASSWORD"), FG_DIM, ui::font(FONT(), 8, Weight::Bold)), 0,
                    Qt::AlignLeft);
    body->addSpacing(2);
    m_password = new LoginEntry(this, true);
    m_password->setAccessibleName(QStringLiteral("Password"));
    body->addWidget(m_password);
    body->addSpacing(12);

    m_loginBtn = makeBtn(this, QStringLiteral("Login"), &LoginWindow::doLogin, ACCENT_DEEP, ACCENT_HOV);
    body->addWidget(m_loginBtn);
    body->addSpacing(6);

    // Divider: two 1 px lines sharing the width around the word.
    body->addSpacing(2);
    auto* divider = new QHBoxLayout;
    divider->setSpacing(0);
    for (int i = 0; i < 2; ++i) {
        auto* line = new QFrame(this);
        line->setFixedHeight(1);
        setWidgetColors(line, INK_600);
        divider->addWidget(line, 1, Qt::AlignVCenter);
        if (i == 0)
            divider->addWidget(makeText(this, QStringLiteral("  or  "), FG_DIM, ui::font(FONT(), 8)), 0);
    }
    body->addLayout(divider);
    body->addSpacing(6);

    m_telegramBtn =
        makeBtn(this, QStringLiteral("Login with Telegram"), &LoginWindow::doTelegramLogin, INK_700, INK_600);
    body->addWidget(m_telegramBtn);

    body->addSpacing(10);
    m_statusLabel = makeText(this, QString(), RED, ui::font(FONT(), 9));
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setMaximumWidth(300);
    m_statusLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_statusColor = RED;
    // The whole width of the column, so that the layout gives a wrapped text the height of all its
    // lines (an aligned label keeps the height of its one-line size hint).
    body->addWidget(m_statusLabel);

    // The code line is laid out only while a code is shown.
    m_codeLabel = makeText(this, QString(), ACCENT, ui::font(MONO(), 20, Weight::Bold));
    m_codeLabel->setContentsMargins(0, 4, 0, 0);
    m_codeLabel->hide();
    body->addWidget(m_codeLabel, 0, Qt::AlignHCenter);

    root->addStretch(1);
    // The name signed in with last is offered (never the password), so the password is what is left.
    const QString lastName = config::loadAuthUsername();
    if (!lastName.isEmpty()) {
        m_username->setText(lastName);
        m_password->setFocus();
    } else {
        m_username->setFocus();
    }
}

// Takes a member function pointer, so that a click runs that method on this window. An empty hover
// colour falls back to INK_600.
LabelButton* LoginWindow::makeBtn(QWidget* parent, const QString& text, void (LoginWindow::*command)(),
                                  const QString& background, const QString& hover) {
    LabelButton* button = makeLabelButton(
        parent, text, [this, command] { (this->*command)(); }, background, hover.isEmpty() ? QString(INK_600) : hover,
        WHITE, WHITE, ui::font(FONT(), 10, Weight::Bold), 10, 8);
    button->setAlignment(Qt::AlignCenter);
    return button;
}

// Blocks in a local event loop until destroyWindow() ends it through m_loop. A window that has
// already finished returns its result at once, since nothing would quit a new loop.
std::optional<QString> LoginWindow::run() {
    if (m_finished)
        return m_authToken;
    show();
    raise();
    activateWindow();
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    // The loop lives in this stack frame, so the pointer must not outlast it.
    m_loop = nullptr;
    return m_authToken;
}

QString LoginWindow::statusText() const {
    return m_statusLabel->text();
}

bool LoginWindow::isCodeShown() const {
    // isHidden() reflects the label's own state, whereas isVisible() would also be false while the
    // whole window is off screen.
    return !m_codeLabel->isHidden();
}

template <typename Fn> void LoginWindow::inBackground(Fn&& fn) {
    // Closing the window leaves a request to finish (its reply is dropped); only destroying it
    // ends the request, so that a request under way never holds up the end of the program.
    m_requests.start([fn = std::forward<Fn>(fn)](const util::BackgroundTasks::Control& control) mutable {
        const client::AbortScope abortOnDestroy(control.cancelFlag());
        fn();
    });
}

template <typename Fn> void LoginWindow::deliver(const std::shared_ptr<util::PostGuard>& window, Fn&& fn) {
    // The window pointer is read under the guard's lock, never on the worker while it is destroyed.
    window->post([window, fn = std::forward<Fn>(fn)] {
        // Null means the window was destroyed between the post and this call. A window that is
        // merely finished still exists, so it can report the dropped reply. Past both checks, the
        // callable may rely on an unfinished window.
        auto* w = static_cast<LoginWindow*>(window->receiver());
        if (!w)
            return;
        if (w->m_finished) {
            Q_EMIT w->replyDropped();
            return;
        }
        fn(w);
    });
}

void LoginWindow::tryAutoLogin(const QString& token) {
    if (m_finished)
        return;
    showStatus(QStringLiteral("Checking session..."), FG_DIM);
    inBackground([self = m_guard, token, service = m_service.withToken(token), alive = m_alive] {
        const client::Result<client::AccountReply> me = service.account();
        if (me.ok()) {
            if (alive->load())
                config::saveAuthUsername(me.value().username);
            deliver(self, [token](LoginWindow* w) { w->finishLogin(token); });
        } else {
            deliver(self, [](LoginWindow* w) { w->showStatus(QStringLiteral("Please login."), FG_DIM); });
        }
    });
}

void LoginWindow::checkKeyring() {
    // Without a keyring the sign-in still works but the token is not kept: say so before the user
    // signs in, unless a sign-in has already taken the status line.
    inBackground([self = m_guard] {
        if (config::credentialStoreAnswers())
            return;
        deliver(self, [](LoginWindow* w) {
            // Tested at delivery, on the window's thread, so a status set while the probe was
            // running is seen and kept.
            if (w->m_statusLabel->text().isEmpty())
                w->showStatus(kNoKeyring, WARNING);
        });
    });
}

void LoginWindow::doLogin() {
    if (m_finished)
        return;
    const QString username = m_username->text().trimmed();
    const QString password = m_password->text().trimmed();
    if (username.isEmpty() || password.isEmpty()) {
        showError(QStringLiteral("Enter username and password"));
        return;
    }
    showStatus(QStringLiteral("Logging in..."), FG_DIM);
    inBackground([self = m_guard, username, password, service = m_service, alive = m_alive] {
        auto fail = [&self](const QString& message) {
            deliver(self, [message](LoginWindow* w) { w->showError(message); });
        };
        const client::Result<client::LoginReply> login = service.login(username, password);
        if (!login.ok())
            return fail(login.error());
        const QString token = login.value().token;
        // Saved before the check, so a failing /me still leaves the next start signed in.
        if (alive->load()) {
            config::saveAuthToken(token);
            config::saveAuthUsername(username);
        }
        const client::Result<client::AccountReply> me = service.withToken(token).account();
        if (!me.ok())
            return fail(me.error());
        deliver(self, [token](LoginWindow* w) { w->finishLogin(token); });
    });
}

void LoginWindow::doTelegramLogin() {
    if (m_finished)
        return;
    m_waitingForTelegram = true;
    m_telegramBtn->setState(QStringLiteral("disabled"));
    showStatus(QStringLiteral("Getting code..."), FG_DIM);
    inBackground([self = m_guard, service = m_service] {
        const client::Result<client::TelegramLoginStart> start = service.startTelegramLogin();
        if (start.ok()) {
            deliver(self, [reply = start.value()](LoginWindow* w) { w->showTelegramCode(reply.code, reply.authId); });
        } else {
            deliver(self, [message = start.error()](LoginWindow* w) { w->telegramLoginFailed(message); });
        }
    });
}

void LoginWindow::showTelegramCode(const QString& code, const QString& authId) {
    if (m_finished)
        return;
    showStatus(QStringLiteral("Send this code to the bot in Telegram:"), FG_DIM);
    m_code = code;
    m_codeLabel->setText(util::oneLineForDisplay(code, kCodeMaxChars));
    m_codeLabel->show();
    checkTelegramLogin(authId, 0);
}

void LoginWindow::checkTelegramLogin(const QString& authId, int attempt) {
    if (m_finished || !m_waitingForTelegram)
        return;
    if (attempt > TELEGRAM_MAX_ATTEMPT) {
        telegramLoginFailed(kCodeExpired);
        return;
    }
    inBackground([self = m_guard, authId, attempt, service = m_service, alive = m_alive] {
        const client::Result<client::TelegramLoginCheck> check = service.checkTelegramLogin(authId);
        if (check.ok() && check.value().confirmed) {
            const client::TelegramLoginCheck& reply = check.value();
            if (alive->load()) {
                config::saveAuthToken(reply.token);
                config::saveAuthUsername(reply.username);
            }
            deliver(self, [token = reply.token](LoginWindow* w) { w->finishLogin(token); });
        } else if (!check.ok() && attempt > TELEGRAM_LAST_RETRIED_FAILURE) {
            deliver(self, [](LoginWindow* w) { w->telegramLoginFailed(kCodeExpired); });
        } else {
            // Not confirmed yet, or an early failure: ask again after the pause.
            deliver(self, [authId, attempt](LoginWindow* w) { w->scheduleTelegramCheck(authId, attempt + 1); });
        }
    });
}

void LoginWindow::scheduleTelegramCheck(const QString& authId, int attempt) {
    if (m_finished)
        return;
    QTimer::singleShot(m_pollIntervalMs, this, [this, authId, attempt] { checkTelegramLogin(authId, attempt); });
}

void LoginWindow::telegramLoginFailed(const QString& message) {
    if (m_finished)
        return;
    m_waitingForTelegram = false;
    m_telegramBtn->setState(QStringLiteral("normal"));
    m_codeLabel->hide();
    m_codeLabel->clear();
    m_code.clear();
    showError(message);
}

void LoginWindow::finishLogin(const QString& token) {
    if (m_finished)
        return;
    m_waitingForTelegram = false;
    m_authToken = token;
    destroyWindow();
}

void LoginWindow::showError(const QString& message) {
    showStatus(message, RED);
}

void LoginWindow::showStatus(const QString& message, const QString& color) {
    if (m_finished)
        return;
    // The text is shortened first and given break opportunities second, so the added breaks do not
    // use up the 300 characters.
    m_statusLabel->setText(util::breakLongRuns(util::oneLineForDisplay(message, kStatusMaxChars), kStatusLongRun));
    setWidgetColors(m_statusLabel, BG, color);
    m_statusColor = color;
    // Listeners get the message as it was passed in, while statusText() returns the cleaned label
    // text, so the two can differ.
    Q_EMIT statusChanged(message, color);
}

void LoginWindow::onClose() {
    if (m_finished)
        return;
    m_waitingForTelegram = false;
    m_authToken.reset();
    destroyWindow();
}

// Hides the window and ends run(); the object itself stays until its owner deletes it, so
// authToken() can still be read.
void LoginWindow::destroyWindow() {
    // From here on nothing changes: late replies and pending polls find the window finished.
    m_finished = true;
    m_alive->store(false);
    hide();
    // Emitted after the state is final, so a slot that calls back into the window finds it
    // finished. m_loop is null when the window is not being driven by run().
    Q_EMIT finished();
    if (m_loop)
        m_loop->quit();
}

// Closing through the window system takes the same path as a click on the close mark.
void LoginWindow::closeEvent(QCloseEvent* event) {
    onClose();
    event->accept();
}

void LoginWindow::keyPressEvent(QKeyEvent* event) {
    // Return pressed in either field arrives here too, because QLineEdit passes that key on to its
    // parent.
    if (event->key() == Qt::Key_Return) {
        doLogin();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returning true keeps mouse events from reaching the header and starting a drag. Enter and Leave
// only recolour the close mark and are passed on. The window closes on the press, not on the
// release.
bool LoginWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == m_closeLabel) {
        if (type == QEvent::Enter)
            setWidgetColors(m_closeLabel, RED, WHITE);
        else if (type == QEvent::Leave)
            setWidgetColors(m_closeLabel, BG2, INK_400);
        else if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            onClose();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)
            return true;
    } else if (watched == m_titleLabel) {
        // The title is not part of the drag area.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace lectaro::ui
