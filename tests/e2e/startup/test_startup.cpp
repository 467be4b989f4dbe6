// The start-up sequence: the order of its steps, the macOS routing through the simulated system,
// the warning and its fallback, and (in a child process) the exit hook and the signal hand-off.
#include "app/AudioRestore.h"
#include "app/Startup.h"
#include "app/WarningBox.h"
#include "platform/sim/SimAudioRouting.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <stdexcept>

using lectaro::platform::sim::SimAudioRouting;
using lectaro::platform::sim::SimAudioState;
namespace app = lectaro::app;

// Data-driven tests carry a whole simulated Mac as one table column, and addColumn and QFETCH need
// its metatype for that. The macro specialises a Qt template, so it stays at global scope, outside
// the unnamed namespace below.
Q_DECLARE_METATYPE(SimAudioState)

namespace {

const QString kSpeakers = "MacBook Pro Speakers";
const QString kRouting = "Lectaro Output";
// Compared with the warning in full, so a wording change in the start-up code has to be repeated
// here. The two literals join into one line of text, which the child-process test relies on when
// it looks for a single line on standard error.
const QString kMissing =
    "BlackHole audio driver is not installed. Download it from https://existential.audio/blackhole/ and run "
    "Lectaro again.";
const QString kFailed = "BlackHole installation failed or was cancelled.";

// Runs the sequence against a simulated Mac and records what each stage saw.
struct Run {
    // Null stands for a platform without routing. Otherwise it is shared with the hooks, so a test
    // can still read the simulated state after the sequence has ended.
    std::shared_ptr<SimAudioRouting> mac;
    QStringList events;
    // What the sign-in hook returns; resetting it plays the part of a user who closes the sign-in
    // window.
    std::optional<QString> token = QString("tok");
    bool boxWorks = true;
    bool boxThrows = false;
    // Stays -1 until runStartup returns, so a run that never finished cannot pass for status 0.
    int status = -1;

    // The simulation is built without a state file, unlike the one in the probe, and then given a
    // copy of the wanted state. Later changes show up in mac->state(), not in the caller's
    // variable.
    explicit Run(std::optional<SimAudioState> state) {
        if (state) {
            mac = std::make_shared<SimAudioRouting>();
            mac->state() = *state;
        }
    }
    // Empty without a simulated Mac, which is why the events of such a run read "sign-in:" and
    // "overlay:tok:".
    QString output() const { return mac ? mac->defaultOutputName() : QString(); }

    // Each event joins the stage with what it saw at that moment, so comparing one list checks
    // both the order of the steps and the output device during them. A normal run gives
    // "sign-in:MacBook Pro Speakers", then "overlay:tok:Lectaro Output".
    void exec() {
        app::StartupHooks hooks;
        hooks.routing = mac;
        // Signals are left alone inside the test process; the signal tests use a child process
        // instead.
        hooks.handleSignals = false;
        hooks.showWarning = [this](const QString& warning) {
            // Recorded before the throw, so a box that raises still shows up as attempted.
            events << "box:" + warning;
            if (boxThrows)
                throw std::runtime_error("no screen");
            return boxWorks;
        };
        hooks.printWarning = [this](const QString& warning) { events << "stderr:" + warning; };
        hooks.signIn = [this] {
            events << "sign-in:" + output();
            return token;
        };
        hooks.runOverlay = [this](const QString& t) { events << "overlay:" + t + ":" + output(); };
        status = app::runStartup(std::move(hooks));
    }
};

// No driver yet, but its package is at hand, so the bootstrap can install it during the run.
SimAudioState freshWithPackage() {
    SimAudioState s = SimAudioRouting::freshMac();
    s.packageShipped = true;
    return s;
}

// With the package present the installation is attempted and fails, which leads to kFailed rather
// than kMissing.
SimAudioState freshFailingInstall() {
    SimAudioState s = freshWithPackage();
    s.installSucceeds = false;
    return s;
}

// Takes a pointer to a bool member, so one helper can switch on a single fault in an otherwise
// working Mac; withFault(&SimAudioState::stopFails) breaks only the stop.
SimAudioState withFault(bool SimAudioState::*fault) {
    SimAudioState s = SimAudioRouting::preparedMac();
    s.*fault = true;
    return s;
}

} // namespace

// The first group of tests calls runStartup in this process through Run and inspects the recorded
// events and calls. The second starts the probe program and judges it by its output, its exit
// status and the state file it leaves, because real signals, aborts and exit hooks would end the
// test program itself.
class TestStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs the slots in declaration order, so this check that there is no exit router
    // comes before the tests that create one.
    void withoutRoutingSignsInThenRunsOverlay();
    void closingSignInNeverSwitchesOutput();
    void driverOutcomes_data();
    void driverOutcomes();
    void crashRecordIsRestoredBeforeSignIn();
    void preparationFailuresAreSilent_data();
    void preparationFailuresAreSilent();
    void routerFailuresAreIgnored_data();
    void routerFailuresAreIgnored();
    void warningFallsBackToStandardError_data();
    void warningFallsBackToStandardError();
    void exitHookStopChangesNothing();
    void warningBoxHasTitleAndText();

    // The real termination path, in a child process.
    void signalDuringOverlayRestoresOutput_data();
    void signalDuringOverlayRestoresOutput();
    void signalDuringSignInEndsWithStatusZero();
    void normalEndStopsAgainInExitHook();
    void crashedRunIsRecoveredByNextStart();
    void warningGoesToStandardErrorWithoutScreen();

private:
    // Destroying a QProcess kills a program that is still running, so a check that fails early
    // does not leave a waiting probe behind.
    struct Child {
        QProcess process;
        QString stateFile;
    };
    void startProbe(Child& child, const QString& mode, const SimAudioState& state);
    // Holds the state files of the child runs and removes them when the test object goes.
    QTemporaryDir m_dir;
};

void TestStartup::withoutRoutingSignsInThenRunsOverlay() {
    Run run(std::nullopt);
    run.exec();
    QCOMPARE(run.status, 0);
    QCOMPARE(run.events, QStringList({"sign-in:", "overlay:tok:"}));
    QVERIFY(!app::exitRouter());
}

void TestStartup::closingSignInNeverSwitchesOutput() {
    Run run(SimAudioRouting::preparedMac());
    run.token.reset();
    run.exec();
    QCOMPARE(run.status, 0);
    QCOMPARE(run.events, QStringList({"sign-in:" + kSpeakers}));
    // The router is created although sign-in was closed, but it is never started, so the output
    // was not touched.
    QCOMPARE(run.mac->state().calls, QStringList({"recover_from_crash", "first_run_bootstrap", "create_router"}));
    QCOMPARE(run.mac->state().switches, 0);
    QCOMPARE(run.output(), kSpeakers);
}

// An empty warning marks the rows where routing works. A fresh Mac without the package gives
// kMissing; one whose installation fails gives kFailed.
void TestStartup::driverOutcomes_data() {
    QTest::addColumn<SimAudioState>("state");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("outputDuringOverlay");

    QTest::newRow("driver present") << SimAudioRouting::preparedMac() << QString() << kRouting;
    QTest::newRow("driver installed now") << freshWithPackage() << QString() << kRouting;
    QTest::newRow("driver missing") << SimAudioRouting::freshMac() << kMissing << kSpeakers;
    QTest::newRow("installation failed") << freshFailingInstall() << kFailed << kSpeakers;
}

void TestStartup::driverOutcomes() {
    QFETCH(SimAudioState, state);
    QFETCH(QString, warning);
    QFETCH(QString, outputDuringOverlay);

    Run run(state);
    run.exec();
    QCOMPARE(run.status, 0);
    QStringList expected;
    if (!warning.isEmpty())
        expected << "box:" + warning; // before the sign-in window
    // For "driver missing" the full list is the box with kMissing, sign-in on the speakers, then
    // the overlay still on the speakers.
    expected << "sign-in:" + kSpeakers << "overlay:tok:" + outputDuringOverlay;
    QCOMPARE(run.events, expected);
    // A router is created exactly when there was no warning.
    QCOMPARE(run.mac->state().calls.contains("create_router"), warning.isEmpty());
    // Whatever happened, the output is the user's own again afterwards.
    QCOMPARE(run.output(), kSpeakers);
    QVERIFY(run.mac->state().recordedUid.isEmpty());
}

void TestStartup::crashRecordIsRestoredBeforeSignIn() {
    SimAudioState state = SimAudioRouting::preparedMac();
    // The user's device has to be recorded before the next line overwrites the default; the other
    // way round, the routing device would be recorded as the one to restore.
    state.recordedUid = state.defaultUid;
    state.defaultUid = state.devices.back().uid; // left on "Lectaro Output" by a crashed run
    Run run(state);
    // With sign-in closed no router starts or stops, so only the crash recovery can have brought
    // the speakers back.
    run.token.reset();
    run.exec();
    QCOMPARE(run.events, QStringList({"sign-in:" + kSpeakers}));
    QCOMPARE(run.mac->state().calls.first(), QString("recover_from_crash"));
    QVERIFY(run.mac->state().recordedUid.isEmpty());
}

void TestStartup::preparationFailuresAreSilent_data() {
    QTest::addColumn<SimAudioState>("state");
    QTest::newRow("restore raises") << withFault(&SimAudioState::recoverRaises);
    QTest::newRow("bootstrap raises") << withFault(&SimAudioState::bootstrapRaises);
}

void TestStartup::preparationFailuresAreSilent() {
    QFETCH(SimAudioState, state);
    Run run(state);
    run.exec();
    QCOMPARE(run.status, 0);
    // No router, no warning: the program simply runs without routing.
    QCOMPARE(run.events, QStringList({"sign-in:" + kSpeakers, "overlay:tok:" + kSpeakers}));
    QVERIFY(!run.mac->state().calls.contains("create_router"));
    QCOMPARE(run.mac->state().switches, 0);
}

void TestStartup::routerFailuresAreIgnored_data() {
    QTest::addColumn<SimAudioState>("state");
    QTest::addColumn<QString>("outputDuringOverlay");
    QTest::addColumn<QString>("outputAfter");
    // A failed start leaves the speakers in place throughout. A failed stop comes after the
    // switch, so the output stays on "Lectaro Output" even afterwards.
    QTest::newRow("start fails") << withFault(&SimAudioState::startFails) << kSpeakers << kSpeakers;
    QTest::newRow("stop fails") << withFault(&SimAudioState::stopFails) << kRouting << kRouting;
}

void TestStartup::routerFailuresAreIgnored() {
    QFETCH(SimAudioState, state);
    QFETCH(QString, outputDuringOverlay);
    QFETCH(QString, outputAfter);
    Run run(state);
    run.exec();
    QCOMPARE(run.status, 0);
    QCOMPARE(run.events.last(), "overlay:tok:" + outputDuringOverlay);
    QCOMPARE(run.output(), outputAfter);
    // A failed restore is not retried, not even by the exit hook.
    app::restoreAudio();
    QCOMPARE(run.output(), outputAfter);
}

void TestStartup::warningFallsBackToStandardError_data() {
    QTest::addColumn<bool>("throws");
    QTest::newRow("box refused") << false;
    QTest::newRow("box raised") << true;
}

void TestStartup::warningFallsBackToStandardError() {
    QFETCH(bool, throws);
    Run run(SimAudioRouting::freshMac());
    // Matters only in the "box refused" row; when the box throws, the hook never reaches this
    // return value. Both rows must give the same events.
    run.boxWorks = false;
    run.boxThrows = throws;
    run.exec();
    QCOMPARE(run.status, 0);
    QCOMPARE(run.events, QStringList({"box:" + kMissing, "stderr:" + kMissing, "sign-in:" + kSpeakers,
                                      "overlay:tok:" + kSpeakers}));
}

void TestStartup::exitHookStopChangesNothing() {
    Run run(SimAudioRouting::preparedMac());
    run.exec();
    QCOMPARE(run.mac->state().switches, 2); // to "Lectaro Output" and back
    QCOMPARE(app::exitRouter() != nullptr, true);
    app::restoreAudio();
    // mid(3) skips recover_from_crash, first_run_bootstrap and create_router. The first stop ends
    // the run and the second comes from restoreAudio(), which leaves the count of switches at 2.
    QCOMPARE(run.mac->state().calls.mid(3), QStringList({"start", "stop", "stop"}));
    QCOMPARE(run.mac->state().switches, 2);
    QCOMPARE(run.output(), kSpeakers);
}

void TestStartup::warningBoxHasTitleAndText() {
    const int windowsBefore = QApplication::topLevelWidgets().size();
    QString title;
    QString text;
    QTimer poll;
    // showWarningBox blocks until the box is dismissed, so the timer has to read and accept it
    // from inside that wait. A tick that finds no modal box yet does nothing and the next one
    // tries again.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            title = box->windowTitle();
            text = box->text();
            box->accept();
        }
    });
    poll.start(20);
    QVERIFY(app::showWarningBox(kMissing));
    QCOMPARE(title, QString::fromUtf8("Lectaro \u2014 Audio setup"));
    QCOMPARE(text, kMissing);
    // Objects released with deleteLater go only when their deferred delete is handled, so it is
    // forced here before the windows are counted.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore); // the hidden host is gone too
    // Offscreen nobody could dismiss a box: the start-up prints the warning instead.
    QVERIFY(!app::canShowDialogs());
}

// Each child gets its own file, mac-1.json, then mac-2.json and so on, so a second child never
// writes over the state left by the first. The file is written before the process starts, because
// the probe is handed its path as an argument.
void TestStartup::startProbe(Child& child, const QString& mode, const SimAudioState& state) {
    static int count = 0;
    child.stateFile = m_dir.filePath(QString("mac-%1.json").arg(++count));
    QVERIFY(SimAudioRouting::writeStateFile(child.stateFile, state));
    child.process.start(LECTARO_STARTUP_PROBE, {child.stateFile, mode});
    QVERIFY2(child.process.waitForStarted(10000), qPrintable(child.process.errorString()));
}

namespace {

bool waitForLine(QProcess& process, const QByteArray& line) {
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        // Buffered lines are tried first, since waitForReadyRead waits for new data and would miss
        // a line that has already arrived. The remaining time is passed on, so the whole search
        // shares one limit of 20 seconds.
        if (process.canReadLine() || process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            while (process.canReadLine()) {
                // Lines up to the match are consumed and later ones stay in the buffer, so a test
                // can still examine what the child printed afterwards.
                if (process.readLine().trimmed() == line)
                    return true;
            }
        }
        // Checked after reading, so the last lines of a process that has just ended are still
        // compared.
        if (process.state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

// A snapshot of the file; what the child does later needs another read.
SimAudioState readState(const QString& file) {
    SimAudioState state;
    SimAudioRouting::readStateFile(file, state);
    return state;
}

// Looks up the default device's uid among the devices, and gives an empty name if none matches.
QString outputName(const SimAudioState& state) {
    for (const auto& device : state.devices) {
        if (device.uid == state.defaultUid)
            return device.name;
    }
    return {};
}

} // namespace

void TestStartup::signalDuringOverlayRestoresOutput_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestStartup::signalDuringOverlayRestoresOutput() {
    QFETCH(int, signal);
    Child child;
    startProbe(child, "overlay-waits", SimAudioRouting::preparedMac());
    QVERIFY(waitForLine(child.process, "overlay-running"));
    // Read while the child is still waiting in its overlay, to prove that the output really was
    // switched before the signal is sent.
    QCOMPARE(outputName(readState(child.stateFile)), kRouting);

    ::kill(static_cast<pid_t>(child.process.processId()), signal);
    QVERIFY(child.process.waitForFinished(20000));
    // A process killed by the signal itself would be reported as CrashExit, so this shows that the
    // signal was handled and the program left by exiting.
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);
    // The orderly end of the overlay did not run; the restore did.
    QVERIFY(!child.process.readAllStandardOutput().contains("ended"));
    const SimAudioState after = readState(child.stateFile);
    QCOMPARE(outputName(after), kSpeakers);
    QVERIFY(after.recordedUid.isEmpty());
    // One stop only, where a normal end gives two.
    QCOMPARE(after.calls.mid(3), QStringList({"start", "stop"}));
}

void TestStartup::signalDuringSignInEndsWithStatusZero() {
    Child child;
    startProbe(child, "signin-waits", SimAudioRouting::preparedMac());
    QVERIFY(waitForLine(child.process, "signing-in"));
    ::kill(static_cast<pid_t>(child.process.processId()), SIGTERM);
    QVERIFY(child.process.waitForFinished(20000));
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);
    const SimAudioState after = readState(child.stateFile);
    // The router had not been started yet, so there is nothing to put back and the output is never
    // switched.
    QVERIFY(!after.calls.contains("start"));
    QCOMPARE(after.switches, 0);
}

void TestStartup::normalEndStopsAgainInExitHook() {
    Child child;
    startProbe(child, "overlay-closes", SimAudioRouting::preparedMac());
    QVERIFY(child.process.waitForFinished(20000));
    QCOMPARE(child.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.process.exitCode(), 0);
    const SimAudioState after = readState(child.stateFile);
    // Here the second stop comes from the real exit of the process, so the file is read only after
    // the child has finished.
    QCOMPARE(after.calls.mid(3), QStringList({"start", "stop", "stop"}));
    QCOMPARE(after.switches, 2);
    QCOMPARE(outputName(after), kSpeakers);
}

void TestStartup::crashedRunIsRecoveredByNextStart() {
    Child crashed;
    startProbe(crashed, "overlay-crashes", SimAudioRouting::preparedMac());
    QVERIFY(crashed.process.waitForFinished(20000));
    QCOMPARE(crashed.process.exitStatus(), QProcess::CrashExit);
    // The probe calls abort(), which skips exit handlers, so the output stays switched and the
    // recorded device stays in the file for the next start.
    const SimAudioState left = readState(crashed.stateFile);
    QCOMPARE(outputName(left), kRouting);
    QVERIFY(!left.recordedUid.isEmpty());

    Child next;
    // The state left by the crash is copied into a new file for this child. Sign-in closes at
    // once, so the overlay never runs and the restored speakers can only come from the recovery.
    startProbe(next, "signin-closed", left);
    QVERIFY(next.process.waitForFinished(20000));
    QCOMPARE(next.process.exitCode(), 0);
    const SimAudioState after = readState(next.stateFile);
    QCOMPARE(outputName(after), kSpeakers);
    QVERIFY(after.recordedUid.isEmpty());
}

void TestStartup::warningGoesToStandardErrorWithoutScreen() {
    Child child;
    startProbe(child, "signin-closed", SimAudioRouting::freshMac());
    QVERIFY(child.process.waitForFinished(20000));
    QCOMPARE(child.process.exitCode(), 0);
    const QList<QByteArray> lines = child.process.readAllStandardError().split('\n');
    // Searches for a whole line, so other messages on standard error do not matter; if the search
    // fails, the lines are shown joined by "|".
    QVERIFY2(lines.contains("Lectaro: " + kMissing.toUtf8()), lines.join('|').constData());
}

// Provides the QApplication that the in-process message box test needs.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
