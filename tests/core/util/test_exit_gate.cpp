#include "core/util/ExitGate.h"

#include <QtTest>

using lectaro::util::ExitGate;

// The wait a window's event loop keeps for a request after the close: run() ends once the gate is
// finished and every hold is released or past its deadline.
class TestExitGate : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void finishedWithNothingHeldReturnsAtOnce() {
        ExitGate gate;
        gate.finish();
        gate.run(); // a loop that never quits would end the test at its timeout
        QVERIFY(gate.isFinished());
    }

    // A hold keeps the loop past the finish until its release runs; a second call of the release
    // does nothing, and a hold released before the finish does not end the loop early.
    void aHoldKeepsTheLoopUntilReleased() {
        ExitGate gate;
        std::function<void()> early = gate.hold(60000);
        std::function<void()> late = gate.hold(60000);
        early();
        early();
        bool releasedLate = false;
        QTimer::singleShot(0, &gate, [&] {
            gate.finish(); // `late` still holds
            QTimer::singleShot(0, &gate, [&] {
                releasedLate = true;
                late();
            });
        });
        gate.run();
        QVERIFY(releasedLate);
    }

    void theDeadlineEndsAHoldNeverReleased() {
        ExitGate gate;
        const std::function<void()> forgotten = gate.hold(50);
        gate.finish();
        gate.run();
        forgotten(); // after the deadline: nothing left to release
        QVERIFY(gate.isFinished());
    }
};

QTEST_MAIN(TestExitGate)
#include "test_exit_gate.moc"
