/*
 * Runs HistoryPager and the HistoryDb queries beneath it against a real SQLite file that is made
 * anew before each test function and data row. Rows go in through a raw connection, then come back
 * either straight from HistoryDb or through a pager, which answers asynchronously. A test
 * therefore lets the event loop run until the pager is no longer busy before it checks a finished
 * page, its label or the total. The expected values follow from a page size of 20 and from rows
 * numbered in the order they were inserted.
 */
#include "core/storage/HistoryPager.h"
#include "core/storage/Sqlite.h"
#include "core/storage/StorageWorker.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

using namespace lectaro::storage;

namespace {

// Question texts carry the user and a running number, so comparing this one list checks content,
// order and row count together.
QStringList questions(const std::vector<QaRecord>& records) {
    QStringList result;
    for (const QaRecord& record : records)
        result << record.question;
    return result;
}

// Inserts n pairs "<user> 1" .. "<user> n" (oldest first) in one transaction.
void fill(const QString& path, const QString& user, int n) {
    SqliteConnection db = SqliteConnection::open(path, kBusyTimeoutMs);
    SqliteTransaction transaction(db);
    // The rows share one created_at, so the newest-first order the tests expect rests on insertion
    // order and not on time.
    SqliteStatement insert = db.prepare("INSERT INTO qa_history (username, question, answer, language, created_at) "
                                        "VALUES (?1, ?2, 'a', 'en', '2025-03-01T12:34:56.000001')");
    for (int i = 1; i <= n; ++i) {
        // An empty user leaves the leading space in the text, giving " 1", " 2" and so on. The run
        // happens only if both binds succeeded.
        QVERIFY(insert.bind(1, user) && insert.bind(2, QStringLiteral("%1 %2").arg(user).arg(i)) && insert.run());
        // A prepared statement that has run must be reset before new values can be bound to it.
        insert.reset();
    }
    QVERIFY(transaction.commit());
}

// Waits until the pager has shown the result of its newest request.
bool settled(HistoryPager& pager) {
    // Waiting this way keeps processing events, so a worker's result can reach this thread
    // meanwhile. It gives false after ten seconds, which is why callers wrap it in QVERIFY.
    return QTest::qWaitFor([&pager] { return !pager.isBusy(); }, 10000);
}

} // namespace

// Qt Test calls the private slots by itself: init() before each test or data row, and a slot
// ending in _data to supply the rows for the slot of the same name.
class TestHistoryPager : public QObject {
    Q_OBJECT

private:
    // Assigning a new directory destroys the previous one together with its database, so no rows
    // carry over between tests.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path() const { return m_dir->filePath("history.db"); }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        // The count itself is ignored. The call matters because fill() inserts through a bare
        // connection and needs the qa_history table to exist.
        HistoryDb(path()).countQaHistory(); // creates the schema
    }

    void renderedPage();
    void pagesMatchTheRowsNewestFirst();
    void countsFollowEveryChange();
    void paging_data();
    void paging();
    void onlyTheUsersPairs();
    void newerRequestWins();
    void clearRemovesOnlyTheUsersPairs();
    void clearCountsAgain_data();
    void clearCountsAgain();
    void unusableDatabase_data();
    void unusableDatabase();
    void lockedDatabaseDoesNotHoldTheCaller();
    void clearQueuesWithTheOtherDatabaseWork();
};

void TestHistoryPager::renderedPage() {
    QCOMPARE(renderHistoryPage({}), (std::vector<StyledRun>{{"  No history yet.\n", "date_tag"}}));

    QaRecord multiLine;
    multiLine.question = "first line\nsecond line";
    multiLine.answer = "A1\nA2";
    // The seconds are cut, not rounded: 09:05:59 must appear as 09:05.
    multiLine.createdAt = "2025-03-01T09:05:59.123456";
    // Without a date the record still gets its date run, holding just the indent, so both records
    // yield four runs.
    QaRecord undated;
    undated.question = "q";
    undated.answer = "a";
    const QString separator = QString(50, '-') + "\n";
    QCOMPARE(renderHistoryPage({multiLine, undated}), (std::vector<StyledRun>{
                                                          {"  2025-03-01 09:05\n", "date_tag"},
                                                          {"Q: first line\nsecond line\n", "q_tag"},
                                                          {"A: A1\nA2\n", "a_tag"},
                                                          {separator, "sep_tag"},
                                                          {"  \n", "date_tag"},
                                                          {"Q: q\n", "q_tag"},
                                                          {"A: a\n", "a_tag"},
                                                          {separator, "sep_tag"},
                                                      }));
}

void TestHistoryPager::pagesMatchTheRowsNewestFirst() {
    // Early pages are read from the newest end, late ones from the oldest: both must agree with a
    // plain walk over the rows, at every edge.
    fill(path(), "ann", 45);
    // These rows are newer than ann's, so a query that ignored the user would return them first.
    fill(path(), "bob", 7);
    QStringList newestFirst;
    for (int i = 45; i >= 1; --i)
        newestFirst << QStringLiteral("ann %1").arg(i);
    const HistoryDb db(path());
    // The limits lie around the page size and the row count; -1 asks for all remaining rows.
    for (const qint64 limit : {1, 7, 20, 44, 45, 100, -1}) {
        // Offsets 22 and 23 lie on either side of the middle of 45 rows. With a limit of 20,
        // offset 25 ends exactly on the oldest row and 26 asks for one row too many.
        for (const qint64 offset : {0, 1, 2, 19, 20, 21, 22, 23, 25, 26, 40, 43, 44, 45, 46, 1000}) {
            // An offset past the end gives an empty page, and a page that runs over the end is cut
            // short: limit 20 at offset 40 gives ann 5 to ann 1.
            const QStringList expected =
                offset >= 45 ? QStringList() : newestFirst.mid(offset, limit < 0 ? -1 : qsizetype(limit));
            QVERIFY2(questions(db.loadQaHistory(limit, offset, "ann")) == expected,
                     qPrintable(QStringLiteral("limit %1 offset %2").arg(limit).arg(offset)));
        }
    }
}

void TestHistoryPager::countsFollowEveryChange() {
    // A database of an older version: rows but no counts yet.
    {
        // The inner scope closes this connection before the rows are added and HistoryDb opens the
        // file.
        SqliteConnection raw = SqliteConnection::open(path(), 0);
        QVERIFY(raw.exec("DROP TRIGGER qa_history_counts_insert"));
        QVERIFY(raw.exec("DROP TRIGGER qa_history_counts_delete"));
        QVERIFY(raw.exec("DROP TRIGGER qa_history_counts_update"));
        QVERIFY(raw.exec("DROP TABLE qa_history_counts"));
    }
    // No trigger is left to count these inserts, so the 30 and 3 expected below have to come from
    // the rows themselves.
    fill(path(), "ann", 30);
    fill(path(), "", 3);
    // The schema was already prepared in init(); this makes the next HistoryDb call prepare it
    // again and so rebuild the counts.
    resetSchemaReady();
    HistoryDb db(path());
    QCOMPARE(db.countQaHistory("ann"), qint64(30)); // counted when the table is made
    QCOMPARE(db.countQaHistory(""), qint64(3));
    QCOMPARE(db.countQaHistory("nobody"), qint64(0));

    db.saveQaHistory("new", "a", "en", "ann");
    QCOMPARE(db.countQaHistory("ann"), qint64(31));
    {
        SqliteConnection raw = SqliteConnection::open(path(), 0);
        // Raw SQL goes around HistoryDb, so the counts have to be kept by the database itself: 31
        // less one deleted and two renamed leaves 28 for ann and 2 for bob.
        QVERIFY(raw.exec("DELETE FROM qa_history WHERE question = 'ann 1'"));
        QVERIFY(raw.exec("UPDATE qa_history SET username = 'bob' WHERE question IN ('ann 2', 'ann 3')"));
    }
    QCOMPARE(db.countQaHistory("ann"), qint64(28));
    QCOMPARE(db.countQaHistory("bob"), qint64(2));
    // The 28 rows are "new" and ann 30 down to ann 4. Skipping 20 passes "new" and ann 30 to ann
    // 12, which leaves eight.
    QCOMPARE(questions(db.loadQaHistory(20, 20, "ann")),
             (QStringList{"ann 11", "ann 10", "ann 9", "ann 8", "ann 7", "ann 6", "ann 5", "ann 4"}));
    db.clearQaHistory("ann");
    QCOMPARE(db.countQaHistory("ann"), qint64(0));
    // The empty name is a user of its own, not a wildcard, so clearing ann leaves its three rows.
    QCOMPARE(db.countQaHistory(""), qint64(3));
    QVERIFY(db.loadQaHistory(20, 20, "ann").empty());
}

void TestHistoryPager::paging_data() {
    QTest::addColumn<int>("pairs");
    QTest::addColumn<QString>("firstLabel");
    QTest::addColumn<bool>("firstHasNext");
    QTest::addColumn<QString>("lastLabel");
    QTest::addColumn<int>("lastPageRows");
    // No pairs still count as one page, so the label never reads "1/0".
    QTest::newRow("empty") << 0 << "1/1" << false << "1/1" << 0;
    QTest::newRow("exactly one page") << 20 << "1/1" << false << "1/1" << 20;
    QTest::newRow("one more than a page") << 21 << "1/2" << true << "2/2" << 1;
    // 45 pairs make pages of 20, 20 and 5 rows.
    QTest::newRow("45 pairs") << 45 << "1/3" << true << "3/3" << 5;
}

void TestHistoryPager::paging() {
    QFETCH(int, pairs);
    QFETCH(QString, firstLabel);
    QFETCH(bool, firstHasNext);
    QFETCH(QString, lastLabel);
    QFETCH(int, lastPageRows);
    fill(path(), "ann", pairs);

    HistoryPager pager(HistoryDb(path()), "ann");
    // The spy has to be connected before open(), or it could miss the first signal.
    QSignalSpy counted(&pager, &HistoryPager::counted);
    pager.open();
    QVERIFY(settled(pager));
    QCOMPARE(counted.size(), 1);
    QCOMPARE(counted[0][0].toLongLong(), qint64(pairs));
    QCOMPARE(pager.pageLabel(), firstLabel);
    QVERIFY(!pager.canPrev());
    QCOMPARE(pager.canNext(), firstHasNext);
    QCOMPARE(pager.rows().size(), std::size_t(std::min(pairs, 20)));
    if (pairs > 0)
        QCOMPARE(pager.rows().front().question, QString("ann %1").arg(pairs)); // newest first

    // With 45 pairs this turns twice, to offsets 20 and 40. Waiting after each turn keeps a page
    // from being overtaken by the next request.
    while (pager.canNext()) {
        pager.nextPage();
        QVERIFY(settled(pager));
    }
    QCOMPARE(pager.pageLabel(), lastLabel);
    QCOMPARE(pager.rows().size(), std::size_t(lastPageRows));
    if (pairs > 0)
        QCOMPARE(pager.rows().back().question, QString("ann 1")); // the oldest pair ends the last page
    QCOMPARE(pager.canPrev(), pairs > 20);

    // Pairs stored meanwhile show at the top of the first page; the count stays the one taken at opening.
    HistoryDb(path()).saveQaHistory("meanwhile", "a", "en", "ann");
    while (pager.canPrev()) {
        pager.prevPage();
        QVERIFY(settled(pager));
    }
    QCOMPARE(pager.offset(), qint64(0));
    // The call still reloads the page. With 20 pairs or fewer the loop above never ran, so this is
    // what brings "meanwhile" into view.
    pager.prevPage(); // stays on the first page
    QVERIFY(settled(pager));
    QCOMPARE(pager.rows().front().question, QString("meanwhile"));
    // With 20 pairs the table now holds 21 rows, yet the total stays 20 and the label 1/1.
    QCOMPARE(pager.total(), qint64(pairs));
    QCOMPARE(pager.pageLabel(), firstLabel);
}

void TestHistoryPager::onlyTheUsersPairs() {
    fill(path(), "ann", 3);
    fill(path(), "", 2);
    HistoryPager named(HistoryDb(path()), "ann");
    HistoryPager unnamed(HistoryDb(path()), "");
    named.open();
    unnamed.open();
    // Both pagers have requests under way at the same time, on one database file.
    QVERIFY(settled(named) && settled(unnamed));
    QCOMPARE(questions(named.rows()), (QStringList{"ann 3", "ann 2", "ann 1"}));
    QCOMPARE(questions(unnamed.rows()), (QStringList{" 2", " 1"}));
    QCOMPARE(unnamed.total(), qint64(2));
}

void TestHistoryPager::newerRequestWins() {
    fill(path(), "ann", 70);
    HistoryPager pager(HistoryDb(path()), "ann");
    QSignalSpy loaded(&pager, &HistoryPager::pageLoaded);
    pager.open();
    QVERIFY(settled(pager));
    // Two quick presses of "Next": whichever worker finishes first, the page shown is the third.
    pager.nextPage();
    // The second press counts from the offset the first one has already moved, without waiting for
    // its rows: 0, 20, 40.
    pager.nextPage();
    QVERIFY(settled(pager));
    QCOMPARE(pager.pageLabel(), QString("3/4"));
    // Offset 40 skips ann 70 to ann 31.
    QCOMPARE(pager.rows().front().question, QString("ann 30"));
    QCOMPARE(loaded.size(), 2); // the first page and the third; the second was overtaken
}

void TestHistoryPager::clearRemovesOnlyTheUsersPairs() {
    fill(path(), "ann", 25);
    fill(path(), "bob", 4);
    HistoryPager pager(HistoryDb(path()), "ann");
    pager.open();
    QVERIFY(settled(pager));
    // Clearing from the second page shows that the pager also returns to the first one.
    pager.nextPage();
    QVERIFY(settled(pager));
    pager.clearAll();
    QVERIFY(settled(pager));
    QVERIFY(pager.rows().empty());
    QCOMPARE(pager.pageLabel(), QString("1/1"));
    QVERIFY(!pager.canPrev() && !pager.canNext());
    // A fresh HistoryDb checks what is in the file, not what the pager remembers.
    QCOMPARE(HistoryDb(path()).countQaHistory("ann"), qint64(0));
    QCOMPARE(HistoryDb(path()).countQaHistory("bob"), qint64(4));
}

void TestHistoryPager::clearCountsAgain_data() {
    QTest::addColumn<bool>("waitForOpening");
    QTest::newRow("after the opening count") << true;
    QTest::newRow("racing the opening count") << false;
}

// The last count a window hears is the one after the clear, whichever worker finishes first.
void TestHistoryPager::clearCountsAgain() {
    QFETCH(bool, waitForOpening);
    fill(path(), "ann", 45);
    fill(path(), "bob", 2);
    HistoryPager pager(HistoryDb(path()), "ann");
    QSignalSpy counted(&pager, &HistoryPager::counted);
    pager.open();
    // Without the wait, the opening count of 45 may or may not be heard, so only the last count is
    // checked.
    if (waitForOpening) {
        QVERIFY(settled(pager));
        QCOMPARE(counted.size(), 1);
        QCOMPARE(counted[0][0].toLongLong(), qint64(45));
    }
    pager.clearAll();
    QVERIFY(settled(pager));
    // Must come first, because last() may not be called on an empty list.
    QVERIFY(!counted.isEmpty());
    QCOMPARE(counted.last()[0].toLongLong(), qint64(0));
    QCOMPARE(pager.total(), qint64(0));
    QVERIFY(pager.rows().empty());
}

void TestHistoryPager::unusableDatabase_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not a database") << QByteArray("plain text, not SQLite\n");
    // This value only selects the branch that overwrites pages; it is not written to the file.
    QTest::newRow("damaged pages") << QByteArray("damage");
}

void TestHistoryPager::unusableDatabase() {
    QFETCH(QByteArray, content);
    fill(path(), "ann", 30);
    resetSchemaReady();
    QFile file(path());
    if (content == "damage") {
        // Overwrite everything past the header page: the schema survives, the tables do not.
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        file.seek(4096);
        file.write(QByteArray(size - 4096, '\xA5'));
    } else {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // Closing flushes buffered bytes, so the pager finds the finished file.
    file.close();

    HistoryPager pager(HistoryDb(path()), "ann");
    pager.open();
    QVERIFY(settled(pager));
    QVERIFY(pager.rows().empty()); // shown as "  No history yet."
    QCOMPARE(pager.pageLabel(), QString("1/1"));
    QVERIFY(!pager.canNext());
    pager.clearAll(); // a failed clear is absorbed too
    QVERIFY(settled(pager));
    QVERIFY(pager.rows().empty());
}

void TestHistoryPager::lockedDatabaseDoesNotHoldTheCaller() {
    fill(path(), "ann", 3);
    SqliteConnection holder = SqliteConnection::open(path(), 0);
    QVERIFY(holder.exec("BEGIN EXCLUSIVE"));
    HistoryPager pager(HistoryDb(path()), "ann");
    pager.open(); // returns at once: the worker waits for the lock, not the caller
    // The caller has not returned to its event loop yet, so no result can have been shown.
    QVERIFY(pager.isBusy());
    QVERIFY(pager.rows().empty());
    // Ends the lock while the worker is still waiting, so the full page arrives instead of an
    // empty one.
    QVERIFY(holder.exec("COMMIT"));
    QVERIFY(settled(pager));
    QCOMPARE(questions(pager.rows()), (QStringList{"ann 3", "ann 2", "ann 1"}));
    QCOMPARE(pager.total(), qint64(3));
}

// Given the program's storage worker, "Clear" runs there, after the work queued before it.
void TestHistoryPager::clearQueuesWithTheOtherDatabaseWork() {
    fill(path(), "ann", 3);
    // Declared before the pager, so it is destroyed after it.
    StorageWorker worker;
    HistoryPager pager(HistoryDb(path()), "ann", nullptr, &worker);
    pager.open();
    QVERIFY(settled(pager));
    QCOMPARE(pager.total(), qint64(3));

    std::promise<void> release;
    // Blocks the worker until the promise is fulfilled, which holds the later jobs in the queue.
    // The future is shared because a plain one cannot be copied along with the job.
    worker.post([done = release.get_future().share()] { done.wait(); });
    const HistoryDb db(path());
    worker.post([db] { db.saveQaHistory("a question saved before the clear", "a", "en", "ann"); });
    pager.clearAll();
    // The three are the blocked job, the save and the clear.
    QCOMPARE(worker.pending(), 3); // waiting its turn, not on a thread of its own
    QCOMPARE(HistoryDb(path()).countQaHistory("ann"), qint64(3));
    // Has to precede settled(), which would otherwise time out. The save then makes four rows and
    // the clear removes them; in the opposite order one row would remain.
    release.set_value();
    QVERIFY(settled(pager));
    QCOMPARE(pager.total(), qint64(0)); // the row saved before the clear went with it
    QCOMPARE(HistoryDb(path()).countQaHistory("ann"), qint64(0));
}

// No GUI is needed, but the application object is, since the pager's results arrive through the
// event loop.
QTEST_GUILESS_MAIN(TestHistoryPager)
#include "test_history_pager.moc"
