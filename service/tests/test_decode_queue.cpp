// Turns on the processor for decoding: who waits, who goes next, and when a wait ends.
#include "speech/DecodeQueue.h"

#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using lectaro::svc::DecodeQueue;
using Wait = DecodeQueue::Wait;

namespace {

const auto kNever = DecodeQueue::Clock::time_point::max();

DecodeQueue::Clock::time_point soon() {
    return DecodeQueue::Clock::now() + std::chrono::milliseconds(100);
}

} // namespace

class TestDecodeQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shortWorkPassesLongWorkThatWaits();
    void waitersGoByWhenTheirWorkIsDue();
    void goneClientsAndAStopEndTheWait();
    void spareTurnsGiveWayToOtherWork();
};

void TestDecodeQueue::shortWorkPassesLongWorkThatWaits() {
    // One turn for long work and one more.
    DecodeQueue queue(1);
    const DecodeQueue::Work longWork{DecodeQueue::nowMs() + 30'000, true};
    DecodeQueue::Turn held;
    QCOMPARE(held.take(queue, longWork, kNever, {}), Wait::Granted);
    // A second long one waits out its deadline; a short one goes at once; with both turns taken a
    // short one waits too.
    QCOMPARE(queue.acquire(longWork, soon(), {}), Wait::Busy);
    DecodeQueue::Turn shortTurn;
    QCOMPARE(shortTurn.take(queue, {DecodeQueue::nowMs() + 3000, false}, kNever, {}), Wait::Granted);
    QCOMPARE(queue.acquire({DecodeQueue::nowMs(), false}, soon(), {}), Wait::Busy);
    QCOMPARE(queue.waiting(), std::size_t(0));
    // The long turn given back goes to long work again.
    held.reset();
    QCOMPARE(held.take(queue, longWork, kNever, {}), Wait::Granted);
}

void TestDecodeQueue::waitersGoByWhenTheirWorkIsDue() {
    DecodeQueue queue(1);
    DecodeQueue::Turn first;
    DecodeQueue::Turn second;
    const std::int64_t now = DecodeQueue::nowMs();
    QCOMPARE(first.take(queue, {now, false}, kNever, {}), Wait::Granted);
    QCOMPARE(second.take(queue, {now, false}, kNever, {}), Wait::Granted);
    // Three wait, arriving in another order than their due times.
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread> waiters;
    for (const int due : {300, 100, 200}) {
        waiters.emplace_back([&, due] {
            if (queue.acquire({now + due, false}, kNever, {}) != Wait::Granted)
                return;
            {
                std::lock_guard lock(mutex);
                served.push_back(due);
            }
            queue.release({now + due, false});
        });
        QTRY_COMPARE(queue.waiting(), waiters.size());
    }
    // One turn comes free and passes from each to the next.
    first.reset();
    for (std::thread& waiter : waiters)
        waiter.join();
    QCOMPARE(served, (std::vector<int>{100, 200, 300}));
}

void TestDecodeQueue::goneClientsAndAStopEndTheWait() {
    DecodeQueue queue(1);
    DecodeQueue::Turn first;
    DecodeQueue::Turn second;
    QCOMPARE(first.take(queue, {DecodeQueue::nowMs(), false}, kNever, {}), Wait::Granted);
    QCOMPARE(second.take(queue, {DecodeQueue::nowMs(), false}, kNever, {}), Wait::Granted);
    std::atomic<bool> left{false};
    Wait gone = Wait::Granted;
    Wait stopped = Wait::Granted;
    std::thread leaving([&] {
        gone = queue.acquire({DecodeQueue::nowMs(), false}, kNever, [&] { return left.load(); });
    });
    std::thread staying([&] { stopped = queue.acquire({DecodeQueue::nowMs(), false}, kNever, {}); });
    QTRY_COMPARE(queue.waiting(), std::size_t(2));
    left = true;
    leaving.join();
    QCOMPARE(gone, Wait::Gone);
    queue.stop();
    staying.join();
    QCOMPARE(stopped, Wait::Stopped);
    // Turns given back after the stop go to nobody, and nobody new gets one.
    first.reset();
    QCOMPARE(queue.acquire({DecodeQueue::nowMs(), false}, kNever, {}), Wait::Stopped);
}

void TestDecodeQueue::spareTurnsGiveWayToOtherWork() {
    DecodeQueue queue(1);
    std::atomic<bool> first{true};
    std::atomic<bool> second{false};
    // Granted at once while nothing else decodes, and only one at a time.
    QVERIFY(queue.trySpare(&first));
    QVERIFY(!first);
    QVERIFY(!queue.trySpare(&second));
    // Other work that asks for a turn tells the holder to give it up.
    std::atomic<bool> granted{false};
    std::atomic<bool> spareMeanwhile{true};
    std::thread other([&] {
        DecodeQueue::Turn turn;
        granted = turn.take(queue, {DecodeQueue::nowMs(), false}, kNever, {}) == Wait::Granted;
        // While it holds its turn no spare is granted.
        spareMeanwhile = queue.trySpare(&second);
    });
    QTRY_VERIFY(first.load());
    queue.releaseSpare(&first);
    other.join();
    QVERIFY(granted);
    QVERIFY(!spareMeanwhile);
    // Free again once that work is done; a stop tells the holder to end too.
    QVERIFY(queue.trySpare(&second));
    queue.stop();
    QVERIFY(second.load());
    queue.releaseSpare(&second);
    QVERIFY(!queue.trySpare(&first));
}

QTEST_GUILESS_MAIN(TestDecodeQueue)
#include "test_decode_queue.moc"
