#include "core/util/Text.h"

#include <QTest>

using namespace lectaro::util;

namespace {
// Characters outside the BMP, two UTF-16 units each.
const QString kGrin = QString::fromUcs4(U"\U0001F600");
const QString kMath = QString::fromUcs4(U"\U0001D400");
} // namespace

class TestText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void counts_data();
    void counts();
    void cuts_data();
    void cuts();
    void neverSplitsASurrogatePair();
};

void TestText::counts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("count");
    QTest::newRow("empty") << QString() << qsizetype(0);
    QTest::newRow("ascii") << "hello" << qsizetype(5);
    QTest::newRow("cyrillic") << QStringLiteral("Привет") << qsizetype(6);
    QTest::newRow("cjk") << QStringLiteral("对话、讲座") << qsizetype(5);
    QTest::newRow("outside the BMP") << (kGrin + "a" + kMath) << qsizetype(3);
    QTest::newRow("lone high surrogate") << (QString(QChar(0xd83d)) + "a") << qsizetype(2);
    QTest::newRow("lone low surrogate") << (QString(QChar(0xde00)) + kGrin) << qsizetype(2);
    QTest::newRow("high surrogate at the end") << ("ab" + QString(QChar(0xd83d))) << qsizetype(3);
}

void TestText::counts() {
    QFETCH(QString, text);
    QFETCH(qsizetype, count);
    QCOMPARE(codePointCount(text), count);
    QCOMPARE(utf16Offset(text, count), text.size());
    QCOMPARE(leftCodePoints(text, count), text);
    QCOMPARE(rightCodePoints(text, count + 5), text);
}

void TestText::cuts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    const QString mixed = "a" + kGrin + QStringLiteral("Жё中") + kMath + "z";
    QTest::newRow("cyrillic") << QStringLiteral("Привет") << 4 << QStringLiteral("Прив") << QStringLiteral("ивет");
    QTest::newRow("cjk") << QStringLiteral("对话、讲座或演示") << 3 << QStringLiteral("对话、")
                         << QStringLiteral("或演示");
    QTest::newRow("mixed, 2") << mixed << 2 << ("a" + kGrin) << (kMath + "z");
    QTest::newRow("mixed, 5") << mixed << 5 << ("a" + kGrin + QStringLiteral("Жё中"))
                              << (QStringLiteral("Жё中") + kMath + "z");
    QTest::newRow("longer than the text") << mixed << 50 << mixed << mixed;
    QTest::newRow("zero") << mixed << 0 << QString() << QString();
    QTest::newRow("negative") << mixed << -3 << QString() << QString();
}

void TestText::cuts() {
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, left);
    QFETCH(QString, right);
    QCOMPARE(leftCodePoints(text, n), left);
    QCOMPARE(rightCodePoints(text, n), right);
    if (n >= 0) {
        QVERIFY(codePointCount(left) <= n);
        // left + the rest is the whole text
        QCOMPARE(left + midCodePoints(text, n), text);
        QCOMPARE(midCodePoints(text, codePointCount(text) - codePointCount(right)), right);
    }
}

void TestText::neverSplitsASurrogatePair() {
    // 8001 characters whose UTF-16 form is longer than 8000 units: an 8000-unit cut would split.
    QString text;
    for (int i = 0; i < 4000; ++i)
        text += QStringLiteral("я") + kGrin;
    text += "!";
    QCOMPARE(text.size(), 12001);
    QCOMPARE(codePointCount(text), 8001);

    const QString head = leftCodePoints(text, 8000);
    QCOMPARE(codePointCount(head), 8000);
    QCOMPARE(head.size(), 12000);
    QVERIFY(!head.back().isHighSurrogate());
    const QString tail = rightCodePoints(text, 6000);
    QCOMPARE(codePointCount(tail), 6000);
    QVERIFY(!tail.front().isLowSurrogate());
    QCOMPARE(tail.right(1), "!");

    for (int n = 0; n <= 7; ++n) {
        const QString part = midCodePoints(text, n, 3);
        QCOMPARE(codePointCount(part), 3);
        QVERIFY(!part.front().isLowSurrogate());
        QVERIFY(!part.back().isHighSurrogate());
    }
    QCOMPARE(midCodePoints(text, 1, 1), kGrin);
    QCOMPARE(midCodePoints(text, 9000, 2), QString());
}

QTEST_APPLESS_MAIN(TestText)
#include "test_text.moc"
