// Lectaro as a screen-reader user meets it: the built program on a real X server with the
// accessibility bus of at-spi2-core, signed in against lectaro-service on loopback, read and driven
// by drive_by_keyboard.py (pyatspi and xdotool): every control of each window is listed with its
// role and name, and the main ones are worked by keyboard alone (sign in, pause, cut, settings,
// switch chat, export).
//
// Real parts: Xvfb, a throwaway gnome-keyring and session bus (with-keyring.sh), the accessibility
// bus on it (with-atspi.sh), lectaro-service, history.db with two stored chats.
#include "ServiceProcess.h"
#include "core/storage/HistoryDb.h"
#include "core/util/Json.h"
#include "support/KeyringSession.h"
#include "support/ProcessRun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using lectaro::svctest::ServiceProcess;
using lectaro::test::KeyringSession;
using lectaro::test::runProcess;
using lectaro::util::Json;

namespace {

const QString kUser = "reader-user";
const QString kPassword = "correct horse 42";
const QString kPython = "/usr/bin/python3"; // the system Python, which has pyatspi

} // namespace

class TestE2eScreenReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void drivesEveryWindowByKeyboard();

private:
    QString dataDir() const { return m_home.filePath("config/Orvanta"); }
    QString appLog() const { return m_home.filePath("lectaro.log"); }
    QProcessEnvironment environment() const;

    QTemporaryDir m_home;
    std::unique_ptr<ServiceProcess> m_service;
    QProcess m_app;
};

void TestE2eScreenReader::initTestCase() {
    if (!KeyringSession::isActive())
        QSKIP("needs the throwaway keyring of tests/support/with-keyring.sh");
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs an X server (tests/ui/overlay/with-xvfb.sh)");
    QVERIFY2(qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
             "needs the accessibility bus (tests/support/with-atspi.sh)");
    QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is missing (scripts/setup installs it)");
    const auto probe = runProcess(kPython, {"-c", "import pyatspi"}, environment());
    QVERIFY2(probe.exitCode == 0,
             qPrintable("python3-pyatspi is missing (scripts/setup installs it): " + QString::fromUtf8(probe.err)));

    m_service = std::make_unique<ServiceProcess>();
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    QVERIFY(m_service->addUser(kUser, kPassword));

    // The program's data folder: the service's address, the hints already seen, two stored chats.
    QVERIFY(QDir().mkpath(dataDir()));
    QFile config(QDir(dataDir()).filePath("config.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(Json(lectaro::util::JsonObject{{"auth_server", m_service->url()}, {"onboarding_shown", true}}).dump());
    config.close();
    const lectaro::storage::HistoryDb db(QDir(dataDir()).filePath("history.db"));
    for (const QString& name : {QString("Chat 1"), QString("Chat 2")}) {
        const auto chat = db.createChatSession(name);
        db.saveChatSession(chat.id, "what the lecturer said in " + name, "A: an answer in " + name);
    }
    QCOMPARE(db.listChatSessions().size(), size_t(2));
    KeyringSession::clear("Lectaro", "session");
}

QProcessEnvironment TestE2eScreenReader::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM"); // the program's own choice on X11
    env.insert("HOME", m_home.path());
    env.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    env.insert("no_proxy", "*");
    env.insert("NO_PROXY", "*");
    env.insert("PULSE_SERVER", "unix:/nonexistent/lectaro-no-server"); // no sound: capture ends quietly
    env.insert("LECTARO_DEBUG", "1"); // the script reads that Cut & Answer was taken from the diagnostic lines
    return env;
}

void TestE2eScreenReader::cleanup() {
    if (m_app.state() != QProcess::NotRunning) {
        m_app.kill();
        m_app.waitForFinished(10000);
    }
    if (QTest::currentTestFailed()) {
        QFile log(appLog());
        if (log.open(QIODevice::ReadOnly))
            qWarning().noquote() << "lectaro output:\n" << QString::fromUtf8(log.readAll().right(6000));
    }
}

void TestE2eScreenReader::drivesEveryWindowByKeyboard() {
    m_app.setProcessEnvironment(environment());
    m_app.setProcessChannelMode(QProcess::MergedChannels);
    m_app.setStandardOutputFile(appLog());
    m_app.start(LECTARO_APP_BIN, {});
    QVERIFY2(m_app.waitForStarted(10000), qPrintable(m_app.errorString()));

    const QString exported = m_home.filePath("exported.md");
    const QString script = QString(LECTARO_SOURCE_DIR) + "/tests/e2e/a11y/drive_by_keyboard.py";
    const auto run = runProcess(kPython, {script, kUser, kPassword, exported, appLog()}, environment(), {}, 400000);
    qInfo().noquote() << "\n" << QString::fromUtf8(run.out) << QString::fromUtf8(run.err);
    QVERIFY2(run.exitCode == 0, run.out.right(2000).constData());

    QVERIFY(m_service->waitForOutput("POST /login 200"));
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY2(file.readAll().contains("what the lecturer said in Chat"), "the export holds no stored chat");

    ::kill(static_cast<pid_t>(m_app.processId()), SIGTERM);
    QVERIFY2(m_app.waitForFinished(30000), "lectaro did not end on SIGTERM");
    QCOMPARE(m_app.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestE2eScreenReader)
#include "test_e2e_screen_reader.moc"
