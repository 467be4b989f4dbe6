/*
 * Checks the form and uniqueness of generated UUIDs, and the form, UTC conversion and sort order
 * of timestamps. The timestamp table needs no clock; the last slot reads the system clock and
 * brackets the result between two readings of its own.
 */
#include "core/util/Time.h"
#include "core/util/Uuid.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace lectaro::util;

class TestUuidTime : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void uuidsAreRandomVersion4();
    void timestamps_data();
    void timestamps();
    void nowIsUtcWithMicroseconds();
};

void TestUuidTime::uuidsAreRandomVersion4() {
    static const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    // The same digits without dashes: the version is at index 12 and the variant at index 16.
    static const QRegularExpression hexForm(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
    QSet<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = uuid4();
        QCOMPARE(id.size(), 36);
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id)); // version 4, RFC 4122 variant, lower case
        seen.insert(id);
        const QString hex = uuid4Hex();
        QCOMPARE(hex.size(), 32);
        QVERIFY2(hexForm.match(hex).hasMatch(), qPrintable(hex));
        seen.insert(hex);
    }
    // Two strings per round; a single repeat would leave the set smaller.
    QCOMPARE(seen.size(), 2000);
}

void TestUuidTime::timestamps_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<int>("micros");
    QTest::addColumn<QString>("text");
    const QDateTime utc(QDate(2026, 12, 15), QTime(7, 30, 0), Qt::UTC);
    QTest::newRow("whole second: no fraction") << utc << 0 << "2026-12-15T07:30:00";
    QTest::newRow("six digits") << utc << 123456 << "2026-12-15T07:30:00.123456";
    QTest::newRow("leading zeros kept") << utc << 5 << "2026-12-15T07:30:00.000005";
    QTest::newRow("trailing zeros kept") << utc << 500000 << "2026-12-15T07:30:00.500000";
    // 01:00 at +3 hours is 22:00 UTC on the day before, so the year changes too.
    QTest::newRow("other zone turned to UTC")
        << QDateTime(QDate(2026, 1, 1), QTime(1, 0, 0), Qt::OffsetFromUTC, 3 * 3600) << 42
        << "2025-12-31T22:00:00.000042";
}

void TestUuidTime::timestamps() {
    QFETCH(QDateTime, time);
    QFETCH(int, micros);
    QFETCH(QString, text);
    QCOMPARE(isoTimestamp(time, micros), text);
    // Text order is time order, with and without a fraction.
    QVERIFY(isoTimestamp(time, 0) < isoTimestamp(time, 1));
    // "07:30:00.999999" and "07:30:01" already differ in the seconds, before the fraction matters.
    QVERIFY(isoTimestamp(time, 999999) < isoTimestamp(time.addSecs(1), 0));
}

void TestUuidTime::nowIsUtcWithMicroseconds() {
    static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$)"));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QString first = utcNowIso();
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    QVERIFY2(form.match(first).hasMatch(), qPrintable(first));

    QDateTime parsed = QDateTime::fromString(first.left(19), Qt::ISODate);
    // The text carries no zone and was read as local time; this relabels the same clock digits as
    // UTC.
    parsed.setTimeSpec(Qt::UTC);
    // left(19) dropped the fraction, so the lower bound is cut to a whole second as well.
    QVERIFY(parsed >= before.addMSecs(-before.time().msec()));
    QVERIFY(parsed <= after);
}

QTEST_APPLESS_MAIN(TestUuidTime)
#include "test_uuid_time.moc"
