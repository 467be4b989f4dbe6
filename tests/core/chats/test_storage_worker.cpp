#include "core/storage/HistoryDb.h"
#include "core/storage/StorageWorker.h"
#include "support/DbLockHolder.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace lectaro;

class TestStorageWorker : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    storage::HistoryDb freshDb(const QString& name) {
        storage::HistoryDb db(m_dir.filePath(name));
        db.countQaHistory(); // schema ready before anyone takes the lock
        return db;
    }

private Q_SLOTS:
    void writesQueueBehindALockAndLandInOrder() {
        const storage::HistoryDb db = freshDb(QStringLiteral("locked.db"));
        storage::StorageWorker worker;
        test::DbLockHolder lock(db.path());
        QVERIFY(lock.locked());
        for (int i = 0; i < 20; ++i)
            worker.post([db, i] { db.saveQaHistory(QStringLiteral("q%1").arg(i), QStringLiteral("a"), {}, {}); });
        // The caller went on at once: all twenty are still waiting for the lock.
        QCOMPARE(worker.pending(), 20);
        lock.release(); // held for a moment only: nothing may be dropped
        worker.waitIdle();
        const auto rows = db.loadQaHistory(100);
        QCOMPARE(rows.size(), size_t(20));
        for (int i = 0; i < 20; ++i)
            QCOMPARE(rows[static_cast<size_t>(19 - i)].question, QStringLiteral("q%1").arg(i));
    }

    void readsSeeEarlierWritesAndArriveOnTheReceiversThread() {
        const storage::HistoryDb db = freshDb(QStringLiteral("reads.db"));
        storage::StorageWorker worker;
        const storage::NewChatSession chat = db.createChatSession();
        worker.post([db, id = chat.id] { db.saveChatSession(id, QStringLiteral("saved transcript")); });
        QObject receiver;
        std::optional<storage::ChatSession> got;
        Qt::HANDLE appliedOn = nullptr;
        worker.request(
            util::PostGuard::create(&receiver), [db, id = chat.id] { return db.loadChatSession(id); },
            [&](std::optional<storage::ChatSession> loaded) {
                got = std::move(loaded);
                appliedOn = QThread::currentThreadId();
            });
        QTRY_VERIFY(got.has_value());
        QCOMPARE(got->transcript, QStringLiteral("saved transcript"));
        QCOMPARE(appliedOn, QThread::currentThreadId());
    }

    // A receiver that stopped taking results (its window going) gets nothing; later ones still do.
    void aReleasedReceiverGetsNothing() {
        storage::StorageWorker worker;
        QObject receiver;
        const auto released = util::PostGuard::create(&receiver);
        released->release();
        bool droppedRan = false;
        bool laterRan = false;
        worker.request(
            released, [] { return 1; }, [&droppedRan](int) { droppedRan = true; });
        worker.request(
            util::PostGuard::create(&receiver), [] { return 2; }, [&laterRan](int) { laterRan = true; });
        QTRY_VERIFY(laterRan); // posted after the dropped one, so that one would have run first
        QVERIFY(!droppedRan);
    }

    void destructionRunsEverythingQueued() {
        const storage::HistoryDb db = freshDb(QStringLiteral("drain.db"));
        {
            storage::StorageWorker worker;
            test::DbLockHolder lock(db.path());
            for (int i = 0; i < 5; ++i)
                worker.post([db] { db.saveQaHistory(QStringLiteral("q"), QStringLiteral("a")); });
            lock.release();
        } // the window closing: queued saves still run
        QCOMPARE(db.countQaHistory(), 5);
    }
};

QTEST_GUILESS_MAIN(TestStorageWorker)
#include "test_storage_worker.moc"
