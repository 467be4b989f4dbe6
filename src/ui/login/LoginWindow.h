#pragma once

#include "core/client/ServiceClient.h"
#include "core/util/BackgroundTasks.h"
#include "core/util/PostToUi.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class QEventLoop;
class QLabel;
class QLineEdit;

namespace lectaro::ui {

class LabelButton;

// The sign-in window, first window of every run. Three ways in: the token saved by an earlier
// run is checked against /me; a user name and password go to /login; or a one-time code is
// confirmed through the service's Telegram bot while the window polls for the result. Every
// request runs on a thread the window owns and hands its result back to this window; a reply
// that arrives after the window has gone changes nothing, and destroying the window ends the
// requests still under way and waits for them.
class LoginWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int AUTO_LOGIN_DELAY_MS = 100;
    static constexpr int TELEGRAM_POLL_INTERVAL_MS = 3000;
    static constexpr int TELEGRAM_MAX_ATTEMPT = 60;         // attempts 0..60 are made
    static constexpr int TELEGRAM_LAST_RETRIED_FAILURE = 2; // failures of attempts 0..2 are retried

    // Builds the window, schedules the check of a saved token and the fade-in.
    explicit LoginWindow(QWidget* parent = nullptr);
    ~LoginWindow() override;

    // Shows the window and runs its event loop until it is gone; the session token, or nothing
    // when the user closed the window.
    std::optional<QString> run();

    // The service to sign in to; the configured address unless set.
    void setServiceClient(client::ServiceClient service) { m_service = std::move(service); }
    // Pause between a Telegram check's reply and the next check (tests shorten it).
    void setPollIntervalMs(int ms) { m_pollIntervalMs = ms; }

    // What the window shows and holds (tests and the start-up read these).
    std::optional<QString> authToken() const { return m_authToken; }
    bool isFinished() const { return m_finished; }
    bool isWaitingForTelegram() const { return m_waitingForTelegram; }
    QString statusText() const;
    QString statusColor() const { return m_statusColor; }
    QString codeText() const { return m_code; }
    bool isCodeShown() const;

    QLineEdit* usernameEntry() const { return m_username; }
    QLineEdit* passwordEntry() const { return m_password; }
    LabelButton* loginButton() const { return m_loginBtn; }
    LabelButton* telegramButton() const { return m_telegramBtn; }
    QLabel* closeLabel() const { return m_closeLabel; }
    QWidget* header() const { return m_header; }

Q_SIGNALS:
    // The status line changed (text and its colour).
    void statusChanged(const QString& text, const QString& color);
    // The window is gone: a flow finished or the user closed it.
    void finished();
    // A request's result arrived after the window had gone and was dropped.
    void replyDropped();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildUi();
    LabelButton* makeBtn(QWidget* parent, const QString& text, void (LoginWindow::*command)(),
                         const QString& background, const QString& hover);

    void tryAutoLogin(const QString& token);
    void checkKeyring();
    void doLogin();
    void doTelegramLogin();
    void showTelegramCode(const QString& code, const QString& authId);
    void checkTelegramLogin(const QString& authId, int attempt);
    void scheduleTelegramCheck(const QString& authId, int attempt);
    void telegramLoginFailed(const QString& message);
    void finishLogin(const QString& token);
    void showError(const QString& message);
    void showStatus(const QString& message, const QString& color);
    void onClose();
    void destroyWindow();

    // Runs a request on a thread of m_requests.
    template <typename Fn> void inBackground(Fn&& fn);
    // From a request's thread: runs fn(window) on the window's thread, unless the window has gone
    // meanwhile (destroyed, or finished: then the result is dropped).
    template <typename Fn> static void deliver(const std::shared_ptr<util::PostGuard>& window, Fn&& fn);

    std::optional<QString> m_authToken;
    bool m_waitingForTelegram = false;
    bool m_finished = false;
    QString m_statusColor;
    QString m_code;
    client::ServiceClient m_service; // without a token: sign-in sends none
    int m_pollIntervalMs = TELEGRAM_POLL_INTERVAL_MS;
    // Cleared when the window goes: a worker then skips saving what it received.
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
    QEventLoop* m_loop = nullptr;
    // What sign-in workers post to; released first thing in the destructor.
    std::shared_ptr<util::PostGuard> m_guard = util::PostGuard::create(this);
    util::BackgroundTasks m_requests;

    QWidget* m_header = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_closeLabel = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_password = nullptr;
    LabelButton* m_loginBtn = nullptr;
    LabelButton* m_telegramBtn = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_codeLabel = nullptr;
};

} // namespace lectaro::ui
