// Lectaro installed the way a user gets it: the desktop entry and AppStream metadata validate, an
// install into a temporary prefix holds every file the desktop needs and its program starts by
// itself (no environment variable, no build folder) and stays one instance, and the Debian package
// carries the same files with its library dependencies filled in.
#include "support/ProcessRun.h"
#include "support/WaitFor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using lectaro::test::ProcessRun;
using lectaro::test::runProcess;
using lectaro::test::waitFor;

namespace {

const QString kAppId = "org.lectaro.Lectaro";
const QString kLoginTitle = "^Lectaro - Login$";

QString binaryDir() {
    return QString::fromLocal8Bit(LECTARO_TEST_BINARY_DIR);
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString describe(const ProcessRun& run) {
    return QString("exit %1\n%2\n%3").arg(run.exitCode).arg(QString::fromUtf8(run.out), QString::fromUtf8(run.err));
}

// The X windows whose name matches `pattern`, as xdotool lists them.
QStringList windowsNamed(const QString& pattern) {
    const ProcessRun run =
        runProcess("xdotool", {"search", "--name", pattern}, QProcessEnvironment::systemEnvironment(), {}, 10000);
    return QString::fromLatin1(run.out).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestInstall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void desktopFilesValidate();
    void installHoldsTheDesktopFiles();
    void installedProgramStartsAsOneInstance();
    void debianPackage();
    void cleanupTestCase();

private:
    QTemporaryDir m_prefix;
    QProcess m_app;
};

void TestInstall::initTestCase() {
    QVERIFY(m_prefix.isValid());
    const ProcessRun install =
        runProcess(LECTARO_CMAKE_COMMAND, {"--install", binaryDir(), "--prefix", m_prefix.path()},
                   QProcessEnvironment::systemEnvironment(), {}, 120000);
    QVERIFY2(install.exitCode == 0, qPrintable(describe(install)));
}

void TestInstall::desktopFilesValidate() {
    const QString share = m_prefix.path() + "/share";
    const ProcessRun desktop = runProcess("desktop-file-validate", {share + "/applications/" + kAppId + ".desktop"},
                                          QProcessEnvironment::systemEnvironment());
    QVERIFY2(desktop.exitCode == 0 && desktop.out.trimmed().isEmpty(), qPrintable(describe(desktop)));
    const ProcessRun appstream = runProcess(
        "appstreamcli", {"validate", "--no-net", "--explain", share + "/metainfo/" + kAppId + ".metainfo.xml"},
        QProcessEnvironment::systemEnvironment());
    QVERIFY2(appstream.exitCode == 0, qPrintable(describe(appstream)));
}

void TestInstall::installHoldsTheDesktopFiles() {
    const QDir prefix(m_prefix.path());
    const QStringList expected = {
        "bin/lectaro",
        "bin/lectaro-service",
        "share/applications/" + kAppId + ".desktop",
        "share/metainfo/" + kAppId + ".metainfo.xml",
        "share/lectaro/icon.png",
        "share/lectaro/screenshots/overlay.png",
        "lib/systemd/user/lectaro-service.service",
    };
    for (const QString& path : expected)
        QVERIFY2(QFile::exists(prefix.filePath(path)), qPrintable(path));
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString icon = QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId);
        QVERIFY2(QFile::exists(prefix.filePath(icon)), qPrintable(icon));
    }
    // The unit starts the installed service, wherever the prefix is.
    const QString unit = readText(prefix.filePath("lib/systemd/user/lectaro-service.service"));
    QVERIFY2(unit.contains("\nExecStart=" + prefix.filePath("bin/lectaro-service") + " serve\n"), qPrintable(unit));
    // The desktop entry's window class is the one the program's windows carry (checked below).
    QVERIFY(
        readText(prefix.filePath("share/applications/" + kAppId + ".desktop")).contains("\nStartupWMClass=Lectaro\n"));
}

void TestInstall::installedProgramStartsAsOneInstance() {
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // A user with no saved session and no keyring: the sign-in window is the first thing shown.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lectaro-no-bus");
    env.insert("PULSE_SERVER", "unix:/nonexistent/lectaro-no-server");
    env.remove("QT_QPA_PLATFORM");
    m_app.setProcessEnvironment(env);
    m_app.setWorkingDirectory(home.path());
    m_app.start(m_prefix.path() + "/bin/lectaro", {});
    QVERIFY(m_app.waitForStarted(10000));
    QString why = waitFor([] { return windowsNamed(kLoginTitle).size() == 1; }, 30000, "the sign-in window", &m_app,
                          [this] { return QString::fromUtf8(m_app.readAllStandardError()); });
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QString window = windowsNamed(kLoginTitle).first();

    // The window class matches the desktop entry, so the desktop shows the right icon.
    const ProcessRun wmClass = runProcess("xprop", {"-id", window, "WM_CLASS"}, env);
    QVERIFY2(wmClass.out.contains("\"Lectaro\""), wmClass.out.constData());

    // A second start hands over to the running program and ends; no second window appears.
    const ProcessRun second = runProcess(m_prefix.path() + "/bin/lectaro", {}, env, {}, 20000);
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(m_app.state(), QProcess::Running);
    QCOMPARE(windowsNamed(kLoginTitle).size(), 1);

    m_app.terminate();
    QVERIFY(m_app.waitForFinished(10000));
    QCOMPARE(m_app.exitCode(), 0);

    // After the first has ended, the next start runs by itself (the socket left behind is stale).
    m_app.start(m_prefix.path() + "/bin/lectaro", {});
    QVERIFY(m_app.waitForStarted(10000));
    why = waitFor([] { return windowsNamed(kLoginTitle).size() == 1; }, 30000, "the sign-in window after a restart",
                  &m_app, [this] { return QString::fromUtf8(m_app.readAllStandardError()); });
    QVERIFY2(why.isEmpty(), qPrintable(why));
    m_app.terminate();
    QVERIFY(m_app.waitForFinished(10000));
}

void TestInstall::debianPackage() {
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const ProcessRun cpack =
        runProcess(LECTARO_CPACK_COMMAND, {"--config", binaryDir() + "/CPackConfig.cmake", "-B", out.path()},
                   QProcessEnvironment::systemEnvironment(), {}, 300000);
    QVERIFY2(cpack.exitCode == 0, qPrintable(describe(cpack)));
    const QStringList debs = QDir(out.path()).entryList({"lectaro_*_amd64.deb"}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    QVERIFY(QRegularExpression("^lectaro_\\d+\\.\\d+\\.\\d+_amd64\\.deb$").match(debs.first()).hasMatch());
    const QString deb = out.filePath(debs.first());

    const ProcessRun depends = runProcess("dpkg-deb", {"-f", deb, "Depends"}, QProcessEnvironment::systemEnvironment());
    QCOMPARE(depends.exitCode, 0);
    const QString dependsLine = QString::fromUtf8(depends.out);
    // Found by dpkg-shlibdeps from the linked libraries, and the run-time pieces named by hand.
    for (const QString& package :
         QStringList{"libqt6widgets6", "libqt6network6", "libportaudio2", "libsqlite3-0", "libcurl4", "libsecret-1-0",
                     "libsodium23", "libpocketsphinx3", "qt6-qpa-plugins", "pocketsphinx-en-us"})
        QVERIFY2(dependsLine.contains(package), qPrintable(package + " not in: " + dependsLine));

    const ProcessRun contents = runProcess("dpkg-deb", {"-c", deb}, QProcessEnvironment::systemEnvironment());
    QCOMPARE(contents.exitCode, 0);
    const QString list = QString::fromUtf8(contents.out);
    for (const QString& path : QStringList{"./usr/bin/lectaro", "./usr/bin/lectaro-service",
                                           "./usr/share/applications/" + kAppId + ".desktop",
                                           "./usr/share/metainfo/" + kAppId + ".metainfo.xml",
                                           "./usr/share/icons/hicolor/48x48/apps/" + kAppId + ".png",
                                           "./usr/lib/systemd/user/lectaro-service.service"})
        QVERIFY2(list.contains(path), qPrintable(path));
    // Nothing from the build machine's own prefix leaks in.
    QVERIFY(!list.contains("/usr/local/"));
}

void TestInstall::cleanupTestCase() {
    if (m_app.state() != QProcess::NotRunning) {
        m_app.kill();
        m_app.waitForFinished(5000);
    }
}

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
