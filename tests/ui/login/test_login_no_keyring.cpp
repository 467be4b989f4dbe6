// The sign-in window on a machine where no keyring answers (no session bus here, so nothing can be
// started on one): it says once, before the user signs in, that the session will not be
// remembered and how to fix it; signing in still works.
#include "core/config/ConfigStore.h"
#include "platform/PlatformFactory.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/login/LoginWindow.h"
#include "ui/theme/LabelButton.h"
#include "ui/theme/Palette.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using lectaro::test::RecordingHttpServer;
using lectaro::ui::LoginWindow;
namespace config = lectaro::config;
namespace ui = lectaro::ui;

namespace {
const QString kNoKeyring = "This session will not be remembered: no keyring answers. Install gnome-keyring, "
                           "KeePassXC or KWallet to stay signed in.";
}

class TestLoginNoKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void warnsOnceAndStillSignsIn();

private:
    lectaro::test::TempDataDir m_data;
};

void TestLoginNoKeyring::initTestCase() {
    // The session bus address points nowhere (the tests' own home gives no bus): the real Secret
    // Service client finds no keyring, as on a desktop without one.
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    QVERIFY2(bus.startsWith("unix:path=") && !QFile::exists(bus.mid(10)), qPrintable(bus));
    config::setCredentialStore(lectaro::platform::createCredentialStore());
    QVERIFY(!config::credentialStoreAnswers());
}

void TestLoginNoKeyring::warnsOnceAndStillSignsIn() {
    RecordingHttpServer server;
    server.setResponse("/login", 200, R"({"token": "tok-1"})");
    server.setResponse("/me", 200, R"({"username": "ann"})");
    LoginWindow w;
    w.setServiceClient(lectaro::client::ServiceClient(server.url()));
    QSignalSpy status(&w, &LoginWindow::statusChanged);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QTRY_COMPARE(w.statusText(), kNoKeyring);
    QCOMPARE(w.statusColor(), QString(ui::WARNING));
    QCOMPARE(status.count(), 1);
    // The whole text is on screen: the wrapped label is as tall as its lines.
    QLabel* label = nullptr;
    for (QLabel* candidate : w.findChildren<QLabel*>())
        if (candidate->text().contains("keyring"))
            label = candidate;
    QVERIFY(label);
    QTRY_VERIFY(label->height() >= label->heightForWidth(label->width()));
    QVERIFY(label->geometry().bottom() < w.height());
    QVERIFY(w.grab().save(
        QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath("login-no-keyring.png")));

    // Signing in works; the token is simply not kept.
    QTest::keyClicks(w.usernameEntry(), "ann");
    QTest::keyClicks(w.passwordEntry(), "pass");
    QTimer::singleShot(0, &w, [&] { QTest::mouseClick(w.loginButton(), Qt::LeftButton); });
    QCOMPARE(w.run(), std::optional<QString>("tok-1"));
    QCOMPARE(status.count(), 2);
    QCOMPARE(status.at(1).at(0).toString(), QString("Logging in..."));
    QCOMPARE(config::loadAuthToken(), QString());
}

QTEST_MAIN(TestLoginNoKeyring)

#include "test_login_no_keyring.moc"
