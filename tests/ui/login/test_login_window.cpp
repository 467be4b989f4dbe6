// The sign-in window: its looks, the saved-token check, the password and Telegram flows with every
// status text, the attempt limits of the code wait, Return, and closing while a request runs.
// Offscreen, against the real lectaro-service (a recording server stands in only for replies the
// service never gives), with the session token in a throwaway gnome-keyring.
#include "ServiceProcess.h"
#include "core/client/ServiceClient.h"
#include "core/config/ConfigStore.h"
#include "core/util/Json.h"
#include "platform/PlatformFactory.h"
#include "support/KeyringSession.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/login/LoginWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <memory>

using lectaro::svctest::ServiceProcess;
using lectaro::test::RecordingHttpServer;
using lectaro::ui::LoginWindow;
namespace config = lectaro::config;
namespace client = lectaro::client;
namespace ui = lectaro::ui;

namespace {

const QString kUser = "ann";
const QString kPassword = "s3cret pass";
const QString kCodeExpired = "Code expired. Try again.";
const QString kDim = QString(ui::FG_DIM);
const QString kRed = QString(ui::RED);

QString colorOf(QWidget* widget, QPalette::ColorRole role = QPalette::WindowText) {
    return widget->palette().color(role).name();
}

QLabel* labelWithText(QWidget* window, const QString& text) {
    const auto labels = window->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

// How many requests went to a path (the query ignored).
int countPath(const RecordingHttpServer& server, const QByteArray& prefix) {
    int n = 0;
    for (const auto& request : server.requests())
        n += request.path.startsWith(prefix) ? 1 : 0;
    return n;
}

RecordingHttpServer::Response jsonReply(const QByteArray& body, int status = 200) {
    return RecordingHttpServer::Response::json(body, status);
}

} // namespace

class TestLoginWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void looksAsDesigned();
    void headerDragsAndCloses();
    void closeRequestFromWindowManager();
    void closeIsAButtonNamedClose();

    void noSavedTokenMakesNoCheck();
    void savedTokenResumesSession();
    void savedTokenRejected_data();
    void savedTokenRejected();

    void passwordLoginSavesTokenAndUser();
    void firstSignInStartsInTheName();
    void blankFieldsAreRefused_data();
    void blankFieldsAreRefused();
    void statusTextIsShownWhole_data();
    void statusTextIsShownWhole();
    void sentFieldsAreTrimmed();
    void passwordLoginFailures_data();
    void passwordLoginFailures();
    void failingCheckAfterLoginKeepsToken();
    void returnKeyLogsIn();

    void telegramCodeConfirmed();
    void telegramStartFailures_data();
    void telegramStartFailures();
    void telegramPendingUntilAttemptLimit();
    void telegramFailuresRetriedOnlyEarly_data();
    void telegramFailuresRetriedOnlyEarly();
    void telegramConfirmedWithoutUserName();
    void returnDuringCodeWaitLogsInWithPassword();

    void closingDuringRequest_data();
    void closingDuringRequest();

private:
    std::unique_ptr<LoginWindow> makeWindow(const QString& baseUrl);
    QString serviceToken();

    ServiceProcess m_service;
    std::unique_ptr<lectaro::test::TempDataDir> m_data;
};

void TestLoginWindow::initTestCase() {
    if (!lectaro::test::KeyringSession::isActive())
        QSKIP("needs the throwaway keyring of tests/support/with-keyring.sh");
    config::setCredentialStore(lectaro::platform::createCredentialStore());
    QVERIFY2(m_service.start(), qPrintable(m_service.failure()));
    QVERIFY(m_service.addUser(kUser, kPassword));
}

void TestLoginWindow::init() {
    m_data = std::make_unique<lectaro::test::TempDataDir>();
    config::clearAuthToken();
}

void TestLoginWindow::cleanup() {
    config::clearAuthToken();
    m_data.reset();
}

std::unique_ptr<LoginWindow> TestLoginWindow::makeWindow(const QString& baseUrl) {
    auto window = std::make_unique<LoginWindow>();
    window->setServiceClient(lectaro::client::ServiceClient(baseUrl));
    window->setPollIntervalMs(5);
    window->show();
    return window;
}

QString TestLoginWindow::serviceToken() {
    const auto login = client::ServiceClient(m_service.url()).login(kUser, kPassword);
    return login.ok() ? login.value().token : QString();
}

void TestLoginWindow::looksAsDesigned() {
    auto w = makeWindow(RecordingHttpServer::refusingUrl());
    QCOMPARE(w->windowTitle(), QString("Lectaro - Login"));
    QCOMPARE(w->geometry().size(), QSize(380, 400));
    QCOMPARE(w->pos(), QPoint(100, 100));
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(w->windowOpacity(), 1.0);
    QCOMPARE(colorOf(w.get(), QPalette::Window), QString(ui::BG));
    QCOMPARE(colorOf(w->header(), QPalette::Window), QString(ui::BG2));

    // Status line: empty and red until something is said.
    QCOMPARE(w->statusText(), QString());
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(!w->isCodeShown());

    // Entries: dark, flat, monospaced; the password shows "*" for every character.
    QLineEdit* password = w->passwordEntry();
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), int('*'));
    QCOMPARE(colorOf(password, QPalette::Base), QString(ui::BG2));
    QCOMPARE(colorOf(password, QPalette::Text), QString(ui::FG));
    QCOMPARE(colorOf(password, QPalette::Highlight), QString(ui::ACCENT));
    QVERIFY(!password->hasFrame());

    // Buttons: white bold text on their own backgrounds, full width inside 40 px margins.
    QCOMPARE(w->loginButton()->text(), QString("Login"));
    QCOMPARE(colorOf(w->loginButton(), QPalette::Window), QString(ui::ACCENT_DEEP));
    QCOMPARE(colorOf(w->loginButton()), QString(ui::WHITE));
    QVERIFY(w->loginButton()->font().bold());
    QCOMPARE(w->telegramButton()->text(), QString("Login with Telegram"));
    QCOMPARE(colorOf(w->telegramButton(), QPalette::Window), QString(ui::INK_700));
    QTRY_COMPARE(w->loginButton()->width(), 300);
    QCOMPARE(w->loginButton()->x(), 40);

    // The texts of the window, in order from the top.
    QStringList texts;
    const auto labels = w->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (!label->text().isEmpty() && !label->isHidden())
            texts << label->text();
    }
    for (const char* text : {"  Lectaro", " X ", "Login to continue", "USERNAME", "PASSWORD", "  or  "})
        QVERIFY2(texts.contains(QString::fromUtf8(text)), text);
}

void TestLoginWindow::headerDragsAndCloses() {
    auto w = makeWindow(RecordingHttpServer::refusingUrl());
    QSignalSpy finished(w.get(), &LoginWindow::finished);

    // Dragging the strip moves the window by the pointer's offset.
    QWidget* header = w->header();
    const QPoint start(header->width() / 2, header->height() / 2);
    QTest::mousePress(header, Qt::LeftButton, {}, start);
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(25, 12)), header->mapToGlobal(QPointF(start)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header, &move);
    QTRY_COMPARE(w->pos(), QPoint(125, 112));

    // The close mark lights up under the pointer and closes the window on a click.
    QLabel* close = w->closeLabel();
    QCOMPARE(colorOf(close), QString(ui::INK_400));
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(close, &enter);
    QCOMPARE(colorOf(close, QPalette::Window), kRed);
    QCOMPARE(colorOf(close), QString(ui::WHITE));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(close, &leave);
    QCOMPARE(colorOf(close, QPalette::Window), QString(ui::BG2));
    QCOMPARE(colorOf(close), QString(ui::INK_400));

    QTest::mouseClick(close, Qt::LeftButton);
    QCOMPARE(finished.count(), 1);
    QVERIFY(w->isFinished());
    QVERIFY(!w->authToken());
    QVERIFY(!w->isVisible());
    QCOMPARE(w->run(), std::optional<QString>()); // already gone: returns at once
}

void TestLoginWindow::closeRequestFromWindowManager() {
    auto w = makeWindow(RecordingHttpServer::refusingUrl());
    QTimer::singleShot(0, w.get(), [&] { w->close(); });
    QCOMPARE(w->run(), std::optional<QString>());
}

// The close mark is a button named "Close" to screen readers, as the overlay's close dot is, and
// the keyboard reaches and presses it.
void TestLoginWindow::closeIsAButtonNamedClose() {
    auto w = makeWindow(RecordingHttpServer::refusingUrl());
    QSignalSpy finished(w.get(), &LoginWindow::finished);
    QAccessibleInterface* close = QAccessible::queryAccessibleInterface(w->closeLabel());
    QVERIFY(close);
    QCOMPARE(close->role(), QAccessible::Button);
    QCOMPARE(close->text(QAccessible::Name), QStringLiteral("Close"));
    QVERIFY(close->actionInterface());
    QVERIFY(close->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QCOMPARE(w->closeLabel()->focusPolicy(), Qt::TabFocus);
    w->closeLabel()->setFocus();
    QTest::keyClick(w->closeLabel(), Qt::Key_Space);
    QCOMPARE(finished.count(), 1);
    QVERIFY(w->isFinished());
}

void TestLoginWindow::noSavedTokenMakesNoCheck() {
    RecordingHttpServer server;
    server.setResponse("/me", 200, R"({"username": "ann"})");
    auto without = makeWindow(server.url());
    // A second window built after a token was saved checks it; by then the first would have too.
    config::saveAuthToken("saved-token");
    auto with = makeWindow(server.url());
    QTRY_VERIFY(with->isFinished());
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer saved-token"));
    QCOMPARE(without->statusText(), QString());
    QVERIFY(!without->isFinished());
}

void TestLoginWindow::savedTokenResumesSession() {
    const QString token = serviceToken();
    QVERIFY(!token.isEmpty());
    config::saveAuthToken(token);
    config::saveAuthUsername("someone else");

    auto w = makeWindow(m_service.url());
    QSignalSpy status(w.get(), &LoginWindow::statusChanged);
    QCOMPARE(w->run(), std::optional<QString>(token));
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.first().at(0).toString(), QString("Checking session..."));
    QCOMPARE(status.first().at(1).toString(), kDim);
    QCOMPARE(config::loadAuthUsername(), kUser); // the service's name for the token
}

void TestLoginWindow::savedTokenRejected_data() {
    QTest::addColumn<bool>("reachable");
    QTest::newRow("token rejected") << true;
    QTest::newRow("no connection") << false;
}

void TestLoginWindow::savedTokenRejected() {
    QFETCH(bool, reachable);
    config::saveAuthToken("stale-token");
    auto w = makeWindow(reachable ? m_service.url() : RecordingHttpServer::refusingUrl());
    QSignalSpy status(w.get(), &LoginWindow::statusChanged);
    QTRY_COMPARE_WITH_TIMEOUT(status.count(), 2, 15000);
    QCOMPARE(status.at(0).at(0).toString(), QString("Checking session..."));
    QCOMPARE(w->statusText(), QString("Please login."));
    QCOMPARE(w->statusColor(), kDim);
    QCOMPARE(colorOf(labelWithText(w.get(), "Please login.")), kDim);
    QVERIFY(!w->isFinished());
    QVERIFY(w->loginButton()->isButtonEnabled());
    QCOMPARE(config::loadAuthToken(), QString("stale-token")); // never cleared by the window
}

void TestLoginWindow::passwordLoginSavesTokenAndUser() {
    auto w = makeWindow(m_service.url());
    QSignalSpy status(w.get(), &LoginWindow::statusChanged);
    // Blanks around both fields are dropped (the password as well) before sending.
    QTest::keyClicks(w->usernameEntry(), "  " + kUser + " ");
    QTest::keyClicks(w->passwordEntry(), " " + kPassword + "  ");
    QTimer::singleShot(0, w.get(), [&] { QTest::mouseClick(w->loginButton(), Qt::LeftButton); });
    const std::optional<QString> token = w->run();
    QVERIFY(token && !token->isEmpty());
    QCOMPARE(status.first().at(0).toString(), QString("Logging in..."));
    QCOMPARE(status.first().at(1).toString(), kDim);
    QCOMPARE(config::loadAuthToken(), *token);
    QCOMPARE(config::loadAuthUsername(), kUser);
    QVERIFY(client::ServiceClient(m_service.url()).withToken(*token).account().ok());
    QFile stored(config::configPath());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(!stored.readAll().contains(kPassword.toUtf8())); // the name only, never the password

    // The next sign-in window offers the name and waits for the password.
    config::clearAuthToken();
    auto again = makeWindow(m_service.url());
    QCOMPARE(again->usernameEntry()->text(), kUser);
    QCOMPARE(again->passwordEntry()->text(), QString());
    QCOMPARE(again->focusWidget(), static_cast<QWidget*>(again->passwordEntry()));
}

void TestLoginWindow::firstSignInStartsInTheName() {
    auto w = makeWindow(m_service.url());
    QCOMPARE(w->usernameEntry()->text(), QString());
    QCOMPARE(w->focusWidget(), static_cast<QWidget*>(w->usernameEntry()));
}

void TestLoginWindow::blankFieldsAreRefused_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("both empty") << ""
                                << "";
    QTest::newRow("no user name") << ""
                                  << "pw";
    QTest::newRow("blank user name") << "   "
                                     << "pw";
    QTest::newRow("blank password") << "ann"
                                    << " \t ";
}

void TestLoginWindow::blankFieldsAreRefused() {
    QFETCH(QString, username);
    QFETCH(QString, password);
    RecordingHttpServer server;
    auto w = makeWindow(server.url());
    w->usernameEntry()->setText(username);
    w->passwordEntry()->setText(password);
    QTest::mouseClick(w->loginButton(), Qt::LeftButton);
    QCOMPARE(w->statusText(), QString("Enter username and password"));
    QCOMPARE(w->statusColor(), kRed);
    QCOMPARE(server.requestCount(), 0);
    QVERIFY(w->loginButton()->isButtonEnabled());
}

void TestLoginWindow::sentFieldsAreTrimmed() {
    RecordingHttpServer server;
    server.setResponse("/login", 401, R"({"detail": "Invalid username or password"})");
    auto w = makeWindow(server.url());
    w->usernameEntry()->setText("  ann  ");
    w->passwordEntry()->setText("\t pass word \n");
    QTest::mouseClick(w->loginButton(), Qt::LeftButton);
    QTRY_COMPARE(w->statusText(), QString("Invalid username or password"));
    const auto body = lectaro::util::Json::parse(server.lastRequest().body);
    QVERIFY(body);
    QCOMPARE((*body)[u"username"].toString(), QString("ann"));
    QCOMPARE((*body)[u"password"].toString(), QString("pass word"));
}

void TestLoginWindow::passwordLoginFailures_data() {
    QTest::addColumn<bool>("reachable");
    QTest::newRow("wrong password") << true;
    QTest::newRow("no connection") << false;
}

void TestLoginWindow::passwordLoginFailures() {
    QFETCH(bool, reachable);
    const QString url = reachable ? m_service.url() : RecordingHttpServer::refusingUrl();
    // The window shows the service client's own message for the failure.
    const auto expected = client::ServiceClient(url).login(kUser, "not the password");
    QVERIFY(!expected.ok());
    if (!reachable)
        QVERIFY(expected.error().startsWith("Cannot connect to server: "));

    auto w = makeWindow(url);
    w->usernameEntry()->setText(kUser);
    w->passwordEntry()->setText("not the password");
    QTest::keyClick(w->passwordEntry(), Qt::Key_Return);
    QCOMPARE(w->statusText(), QString("Logging in..."));
    if (reachable) {
        QTRY_COMPARE_WITH_TIMEOUT(w->statusText(), expected.error(), 15000);
    } else {
        // The reason names the time the attempt took, which varies.
        QTRY_VERIFY_WITH_TIMEOUT(w->statusText().startsWith("Cannot connect to server: Failed to connect"), 15000);
    }
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(!w->isFinished());
    QCOMPARE(config::loadAuthToken(), QString());
}

void TestLoginWindow::failingCheckAfterLoginKeepsToken() {
    RecordingHttpServer server;
    server.setResponse("/login", 200, R"({"token": "fresh-token"})");
    server.setResponse("/me", 401, R"({"detail": "Session expired"})");
    auto w = makeWindow(server.url());
    w->usernameEntry()->setText("bob");
    w->passwordEntry()->setText("pw");
    QTest::mouseClick(w->loginButton(), Qt::LeftButton);
    QTRY_COMPARE(w->statusText(), QString("Session expired"));
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(!w->isFinished());
    // Saved before the check, so the next start resumes by itself.
    QCOMPARE(config::loadAuthToken(), QString("fresh-token"));
    QCOMPARE(config::loadAuthUsername(), QString("bob"));
    QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer fresh-token"));
}

void TestLoginWindow::returnKeyLogsIn() {
    auto w = makeWindow(m_service.url());
    w->usernameEntry()->setText(kUser);
    w->passwordEntry()->setText(kPassword);
    QTimer::singleShot(0, w.get(), [&] { QTest::keyClick(w->usernameEntry(), Qt::Key_Return); });
    const std::optional<QString> token = w->run();
    QVERIFY(token);
    QCOMPARE(config::loadAuthToken(), *token);
}

void TestLoginWindow::telegramCodeConfirmed() {
    auto w = makeWindow(m_service.url());
    w->setPollIntervalMs(50);
    QSignalSpy status(w.get(), &LoginWindow::statusChanged);
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QCOMPARE(w->statusText(), QString("Getting code..."));
    QCOMPARE(w->statusColor(), kDim);
    QVERIFY(w->isWaitingForTelegram());
    QVERIFY(!w->telegramButton()->isButtonEnabled());
    QCOMPARE(colorOf(w->telegramButton()), QString(ui::INK_500));

    QTRY_VERIFY_WITH_TIMEOUT(w->isCodeShown(), 15000);
    QCOMPARE(w->statusText(), QString("Send this code to the bot in Telegram:"));
    QCOMPARE(w->statusColor(), kDim);
    QVERIFY(!w->codeText().isEmpty());
    QCOMPARE(colorOf(labelWithText(w.get(), w->codeText())), QString(ui::ACCENT));
    // A second press while the code is shown does nothing.
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QCOMPARE(w->statusText(), QString("Send this code to the bot in Telegram:"));

    // The user sends the code to the bot; the service learns who it was.
    const auto confirm = m_service.cli({"confirm", w->codeText(), "--user", kUser});
    QVERIFY2(confirm.exitCode == 0, confirm.err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(w->isFinished(), 15000);
    const std::optional<QString> token = w->authToken();
    QVERIFY(token && !token->isEmpty());
    QVERIFY(!w->isWaitingForTelegram());
    QCOMPARE(config::loadAuthToken(), *token);
    QCOMPARE(config::loadAuthUsername(), kUser);
    QVERIFY(client::ServiceClient(m_service.url()).withToken(*token).account().ok());
}

void TestLoginWindow::telegramStartFailures_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("message");
    QTest::newRow("service error") << QByteArray(R"({"detail": "Telegram bot is not configured"})") << 503
                                   << "Telegram bot is not configured";
    QTest::newRow("reply without auth_id") << QByteArray(R"({"code": "123456"})") << 200 << QString();
}

void TestLoginWindow::telegramStartFailures() {
    QFETCH(QByteArray, body);
    QFETCH(int, httpStatus);
    QFETCH(QString, message);
    RecordingHttpServer server;
    server.setResponse("/tg-auth/start", httpStatus, body);
    if (message.isEmpty())
        message = client::ServiceClient(server.url()).startTelegramLogin().error(); // the client's own wording
    QVERIFY(!message.isEmpty());
    server.clearRequests();

    auto w = makeWindow(server.url());
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QTRY_COMPARE(w->statusText(), message);
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(!w->isWaitingForTelegram());
    QVERIFY(!w->isCodeShown());
    QVERIFY(w->telegramButton()->isButtonEnabled());
    QCOMPARE(colorOf(w->telegramButton()), QString(ui::WHITE));
    QCOMPARE(server.requestCount(), 1);
    QCOMPARE(server.lastRequest().method, QByteArray("POST"));
    QCOMPARE(server.lastRequest().body.trimmed(), QByteArray("{}"));
}

void TestLoginWindow::telegramPendingUntilAttemptLimit() {
    RecordingHttpServer server;
    server.setResponse("/tg-auth/start", 200, R"({"code": "482913", "auth_id": "a1"})");
    server.setResponse("/tg-auth/check/a1", 200, R"({"status": "pending"})");
    auto w = makeWindow(server.url());
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QTRY_COMPARE(w->codeText(), QString("482913"));
    QTRY_COMPARE_WITH_TIMEOUT(w->statusText(), kCodeExpired, 30000);
    // Attempts 0 to 60 were made; the 62nd was not.
    QCOMPARE(countPath(server, "/tg-auth/check/a1"), 61);
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(!w->isCodeShown());
    QCOMPARE(w->codeText(), QString());
    QVERIFY(!w->isWaitingForTelegram());
    QVERIFY(w->telegramButton()->isButtonEnabled());
    QVERIFY(!w->isFinished());
    // A new attempt can start at once.
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QCOMPARE(w->statusText(), QString("Getting code..."));
    QTRY_COMPARE(countPath(server, "/tg-auth/start"), 2);
    w->close();
}

void TestLoginWindow::telegramFailuresRetriedOnlyEarly_data() {
    QTest::addColumn<int>("firstFailure"); // checks before it answer "pending"
    QTest::addColumn<int>("checks");       // checks made until the flow ends
    QTest::newRow("failing from the start") << 0 << 4;
    QTest::newRow("failing from the third check") << 2 << 4;
    QTest::newRow("failing from the fourth check") << 3 << 4;
    QTest::newRow("failing from the tenth check") << 9 << 10;
}

void TestLoginWindow::telegramFailuresRetriedOnlyEarly() {
    QFETCH(int, firstFailure);
    QFETCH(int, checks);
    RecordingHttpServer server;
    // Count the checks in the handler: the n-th check (0-based) fails from firstFailure on.
    auto seen = std::make_shared<std::atomic<int>>(0);
    server.setHandler([firstFailure, seen](const RecordingHttpServer::Request& request) {
        if (request.path == "/tg-auth/start")
            return jsonReply(R"({"code": "123", "auth_id": "x9"})");
        const int n = seen->fetch_add(1);
        if (n >= firstFailure)
            return jsonReply(R"({"detail": "Internal error"})", 500);
        return jsonReply(R"({"status": "pending"})");
    });
    auto w = makeWindow(server.url());
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(w->statusText(), kCodeExpired, 15000);
    QCOMPARE(countPath(server, "/tg-auth/check/"), checks);
    QCOMPARE(w->statusColor(), kRed);
    QVERIFY(w->telegramButton()->isButtonEnabled());
    QVERIFY(!w->isCodeShown());
}

void TestLoginWindow::telegramConfirmedWithoutUserName() {
    RecordingHttpServer server;
    server.setResponse("/tg-auth/start", 200, R"({"code": "777", "auth_id": "id-7"})");
    server.setResponse("/tg-auth/check/id-7", 200, R"({"status": "confirmed", "token": "tg-token"})");
    config::saveAuthUsername("previous");
    auto w = makeWindow(server.url());
    QTimer::singleShot(0, w.get(), [&] { QTest::mouseClick(w->telegramButton(), Qt::LeftButton); });
    QCOMPARE(w->run(), std::optional<QString>("tg-token"));
    QCOMPARE(config::loadAuthToken(), QString("tg-token"));
    QCOMPARE(config::loadAuthUsername(), QString());
    QCOMPARE(countPath(server, "/tg-auth/check/id-7"), 1); // the first check runs at once
}

void TestLoginWindow::returnDuringCodeWaitLogsInWithPassword() {
    auto w = makeWindow(m_service.url());
    w->setPollIntervalMs(50);
    QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w->isCodeShown(), 15000);

    // Return with empty fields only complains; the code stays.
    QTest::keyClick(w->usernameEntry(), Qt::Key_Return);
    QCOMPARE(w->statusText(), QString("Enter username and password"));
    QVERIFY(w->isCodeShown());
    QVERIFY(w->isWaitingForTelegram());

    w->usernameEntry()->setText(kUser);
    w->passwordEntry()->setText(kPassword);
    QTimer::singleShot(0, w.get(), [&] { QTest::keyClick(w->passwordEntry(), Qt::Key_Return); });
    const std::optional<QString> token = w->run();
    QVERIFY(token);
    QVERIFY(!w->isWaitingForTelegram()); // the password login ended the code wait
    QCOMPARE(config::loadAuthToken(), *token);
}

void TestLoginWindow::statusTextIsShownWhole_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("blank fields") << "Enter username and password";
    QTest::newRow("long server message")
        << "The service is down for maintenance until the evening; please try again in a few hours.";
}

// A status text that wraps gets the height of all its lines, not just the first one.
void TestLoginWindow::statusTextIsShownWhole() {
    QFETCH(QString, message);
    RecordingHttpServer server;
    server.setResponse("/login", 503, QStringLiteral(R"({"detail": "%1"})").arg(message).toUtf8());
    auto w = makeWindow(server.url());
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    if (message.startsWith("Enter")) {
        QTest::mouseClick(w->loginButton(), Qt::LeftButton);
    } else {
        w->usernameEntry()->setText(kUser);
        w->passwordEntry()->setText(kPassword);
        QTest::mouseClick(w->loginButton(), Qt::LeftButton);
    }
    QTRY_COMPARE(w->statusText(), message);
    QLabel* status = labelWithText(w.get(), message);
    QVERIFY(status);
    const QFontMetrics metrics(status->font());
    QVERIFY2(metrics.horizontalAdvance(message) > status->width() || message.startsWith("Enter"),
             "the long message must wrap");
    QTRY_VERIFY2(
        status->height() >= status->heightForWidth(status->width()),
        qPrintable(QStringLiteral("%1 < %2").arg(status->height()).arg(status->heightForWidth(status->width()))));
    const int lines = (metrics.horizontalAdvance(message) + status->width() - 1) / status->width();
    QVERIFY(status->height() >= lines * metrics.lineSpacing());
}

void TestLoginWindow::closingDuringRequest_data() {
    QTest::addColumn<QString>("flow");
    QTest::newRow("saved-token check") << "auto";
    QTest::newRow("password login") << "password";
    QTest::newRow("code request") << "telegram";
}

void TestLoginWindow::closingDuringRequest() {
    QFETCH(QString, flow);
    RecordingHttpServer server;
    server.setResponse("/login", 200, R"({"token": "late-token"})");
    server.setResponse("/me", 200, R"({"username": "late-user"})");
    server.setResponse("/tg-auth/start", 200, R"({"code": "555", "auth_id": "late"})");
    server.holdAnswers();
    if (flow == "auto")
        config::saveAuthToken("saved-token");
    config::saveAuthUsername("before");

    auto w = makeWindow(server.url());
    QSignalSpy dropped(w.get(), &LoginWindow::replyDropped);
    w->usernameEntry()->setText("zed");
    w->passwordEntry()->setText("pw");
    QTimer::singleShot(0, w.get(), [&] {
        if (flow == "password")
            QTest::mouseClick(w->loginButton(), Qt::LeftButton);
        else if (flow == "telegram")
            QTest::mouseClick(w->telegramButton(), Qt::LeftButton);
    });
    // Close as soon as the request is under way: run() returns nothing at once.
    QTimer closer;
    connect(&closer, &QTimer::timeout, w.get(), [&] {
        if (server.requestCount() > 0)
            QTest::mouseClick(w->closeLabel(), Qt::LeftButton);
    });
    closer.start(5);
    const QString statusBefore = QString::fromUtf8(flow == "auto"       ? "Checking session..."
                                                   : flow == "password" ? "Logging in..."
                                                                        : "Getting code...");
    QCOMPARE(w->run(), std::optional<QString>());
    closer.stop();
    QCOMPARE(w->statusText(), statusBefore);

    // The reply that comes later is dropped and nothing changes.
    server.releaseAnswers();
    QVERIFY(dropped.wait(15000));
    QVERIFY(!w->authToken());
    QCOMPARE(w->statusText(), statusBefore);
    QVERIFY(!w->isCodeShown());
    QCOMPARE(config::loadAuthToken(), flow == "auto" ? QString("saved-token") : QString());
    QCOMPARE(config::loadAuthUsername(), QString("before"));
}

QTEST_MAIN(TestLoginWindow)
#include "test_login_window.moc"
