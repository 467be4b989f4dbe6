/*
 * Tables of texts and expected results exercise the code-point functions and the display-cleaning
 * functions of lectaro::util. Qt Test runs a slot once for each row of the _data slot that shares
 * its name, and QFETCH reads the columns by name and type, so a renamed or retyped column must
 * change in both. The slots share only the two constants below and depend on no order.
 */
#include "core/util/DisplayText.h"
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

    void cleansForDisplay_data();
    void cleansForDisplay();
    void oneLine_data();
    void oneLine();
    void breaksLongRuns_data();
    void breaksLongRuns();
    void boundsForDisplay();
};

// The count is in characters, not in QString::size() units: the row outside the BMP has 2 + 1 + 2
// = 5 units but counts 3.
void TestText::counts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qsizetype>("count");
    QTest::newRow("empty") << QString() << qsizetype(0);
    QTest::newRow("ascii") << "hello" << qsizetype(5);
    QTest::newRow("cyrillic") << QStringLiteral("Привет") << qsizetype(6);
    QTest::newRow("cjk") << QStringLiteral("对话、讲座") << qsizetype(5);
    QTest::newRow("outside the BMP") << (kGrin + "a" + kMath) << qsizetype(3);
    // A high half followed by "a" forms no pair and counts as one character by itself.
    QTest::newRow("lone high surrogate") << (QString(QChar(0xd83d)) + "a") << qsizetype(2);
    // The units are DE00 D83D DE00: the first has no high half before it and counts alone, the
    // other two make one character.
    QTest::newRow("lone low surrogate") << (QString(QChar(0xde00)) + kGrin) << qsizetype(2);
    // Nothing follows the last unit, so looking ahead for its low half must stop at the end of the
    // string.
    QTest::newRow("high surrogate at the end") << ("ab" + QString(QChar(0xd83d))) << qsizetype(3);
}

void TestText::counts() {
    QFETCH(QString, text);
    QFETCH(qsizetype, count);
    QCOMPARE(codePointCount(text), count);
    // Translates characters back into units: 3 characters of the row outside the BMP end at offset
    // 5.
    QCOMPARE(utf16Offset(text, count), text.size());
    QCOMPARE(leftCodePoints(text, count), text);
    // Asks for five characters more than exist, also of the empty text, and must get the whole
    // text.
    QCOMPARE(rightCodePoints(text, count + 5), text);
}

void TestText::cuts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    // Seven characters in nine units, with a pair close to either end, so that cuts from the left
    // and from the right both meet one.
    const QString mixed = "a" + kGrin + QStringLiteral("Жё中") + kMath + "z";
    QTest::newRow("cyrillic") << QStringLiteral("Привет") << 4 << QStringLiteral("Прив") << QStringLiteral("ивет");
    QTest::newRow("cjk") << QStringLiteral("对话、讲座或演示") << 3 << QStringLiteral("对话、")
                         << QStringLiteral("或演示");
    QTest::newRow("mixed, 2") << mixed << 2 << ("a" + kGrin) << (kMath + "z");
    // Five of seven from either side, so the two results overlap in the three middle characters.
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
    // A negative n gives an empty left part, whose count 0 is not <= -3, so that row ends here.
    if (n >= 0) {
        QVERIFY(codePointCount(left) <= n);
        // left + the rest is the whole text
        QCOMPARE(left + midCodePoints(text, n), text);
        // Finds the right part again by its start: for n = 5 that is character 7 - 5 = 2. For n =
        // 0 it is 7, the very end, and the result is empty.
        QCOMPARE(midCodePoints(text, codePointCount(text) - codePointCount(right)), right);
    }
}

void TestText::neverSplitsASurrogatePair() {
    // 8001 characters whose UTF-16 form is longer than 8000 units: an 8000-unit cut would split.
    QString text;
    // A round adds two characters and three units. Even character indexes hold the letter and odd
    // ones the pair, up to the final "!".
    for (int i = 0; i < 4000; ++i)
        text += QStringLiteral("я") + kGrin;
    text += "!";
    QCOMPARE(text.size(), 12001);
    QCOMPARE(codePointCount(text), 8001);

    // Drops only the "!", so the cut falls right behind a complete pair, at unit 12000.
    const QString head = leftCodePoints(text, 8000);
    QCOMPARE(codePointCount(head), 8000);
    QCOMPARE(head.size(), 12000);
    QVERIFY(!head.back().isHighSurrogate());
    // Starts at character 8001 - 6000 = 2001, an odd index, so the tail has to open with the high
    // half of a pair.
    const QString tail = rightCodePoints(text, 6000);
    QCOMPARE(codePointCount(tail), 6000);
    QVERIFY(!tail.front().isLowSurrogate());
    QCOMPARE(tail.right(1), "!");

    // Starts alternate between letter and pair; three characters take 4 units from a letter and 5
    // from a pair.
    for (int n = 0; n <= 7; ++n) {
        const QString part = midCodePoints(text, n, 3);
        QCOMPARE(codePointCount(part), 3);
        QVERIFY(!part.front().isLowSurrogate());
        QVERIFY(!part.back().isHighSurrogate());
    }
    QCOMPARE(midCodePoints(text, 1, 1), kGrin);
    // A start beyond the 8001 characters gives an empty text.
    QCOMPARE(midCodePoints(text, 9000, 2), QString());
}

void TestText::cleansForDisplay_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QString("Invalid credentials") << QString("Invalid credentials");
    QTest::newRow("right-to-left override")
        << QStringLiteral("user \u202Eevil\u202C name") << QString("user evil name");
    // The two marks missing here, U+202C and U+202E, are in the row above.
    QTest::newRow("every direction mark")
        << QStringLiteral("a\u200Eb\u200Fc\u061Cd\u202Ae\u202Bf\u202Dg\u2066h\u2067i\u2068j\u2069k")
        << QString("abcdefghijk");
    // Only the ESC character goes; the "[31m" behind it is printable and stays. QStringLiteral
    // keeps the text after U+0000, where a QString built from a plain char pointer would end.
    QTest::newRow("C0 controls") << QStringLiteral("a\u0000b\u0007c\u001Bd[31m\u0008e") << QString("abcd[31me");
    QTest::newRow("DEL and C1") << QStringLiteral("a\u007Fb\u0085c\u009Bd") << QString("abcd");
    QTest::newRow("line feed and tab kept") << QString("one\n\ttwo") << QString("one\n\ttwo");
    // CR LF becomes one line feed, not two; a lone CR and both Unicode separators become one each.
    QTest::newRow("CR LF, CR, separators") << QStringLiteral("a\r\nb\rc\u2028d\u2029e") << QString("a\nb\nc\nd\ne");
    QTest::newRow("markup stays text") << QString("<img src=\"/dev/zero\">") << QString("<img src=\"/dev/zero\">");
    QTest::newRow("letters beyond the BMP") << kGrin + kMath << kGrin + kMath;
    QTest::newRow("empty") << QString() << QString();
}

void TestText::cleansForDisplay() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(cleanForDisplay(text), shown);
}

void TestText::oneLine_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("shown");
    QTest::newRow("short") << QString("Logging in...") << 20 << QString("Logging in...");
    // Outer blanks go, and a run of mixed white space shrinks to one space.
    QTest::newRow("lines joined") << QString("  500\r\n\n Internal\tError ") << 40 << QString("500 Internal Error");
    QTest::newRow("exactly the limit") << QString("abcde") << 5 << QString("abcde");
    // The ellipsis counts towards the limit: 4 letters + 1 = 5.
    QTest::newRow("cut with an ellipsis") << QString("abcdefgh") << 5 << QStringLiteral("abcd\u2026");
    QTest::newRow("cut counts characters") << kGrin.repeated(6) << 4 << kGrin.repeated(3) + QChar(0x2026);
    // Six characters before cleaning, four after it: measured too early, the text would be cut.
    QTest::newRow("controls gone first") << QStringLiteral("\u202Eab\u0000cd") << 4 << QString("abcd");
}

void TestText::oneLine() {
    QFETCH(QString, text);
    QFETCH(int, max);
    QFETCH(QString, shown);
    QCOMPARE(oneLineForDisplay(text, max), shown);
}

void TestText::breaksLongRuns_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxRun");
    QTest::addColumn<QString>("shown");
    const QChar zw(0x200B);
    QTest::newRow("words unchanged") << QString("a few short words") << 5 << QString("a few short words");
    QTest::newRow("run of exactly the limit") << QString("abcde fg") << 5 << QString("abcde fg");
    // Eleven letters at a limit of 5 break after the 5th and the 10th.
    QTest::newRow("long run") << QString("abcdefghijk") << 5 << QString("abcde") + zw + "fghij" + zw + "k";
    QTest::newRow("runs restart after space")
        << QString("abcdef\nabcdef") << 3 << QString("abc") + zw + "def\nabc" + zw + "def";
    QTest::newRow("pairs never split") << kGrin.repeated(3) << 2 << kGrin.repeated(2) + zw + kGrin;
    // A letter and its combining accent count as one: the break comes after two letters, which are
    // four code points.
    QTest::newRow("accents stay") << QStringLiteral("e\u0301e\u0301e\u0301") << 2
                                  << QStringLiteral("e\u0301e\u0301") + zw + QStringLiteral("e\u0301");
}

void TestText::breaksLongRuns() {
    QFETCH(QString, text);
    QFETCH(int, maxRun);
    QFETCH(QString, shown);
    QCOMPARE(breakLongRuns(text, maxRun), shown);
}

void TestText::boundsForDisplay() {
    // A megabyte without a space, with a direction override: cleaned, cut with a note, broken.
    const QString reply = QStringLiteral("\u202E") + QString(1'000'000, QLatin1Char('x'));
    const QString shown = boundedForDisplay(reply, 1000, 100);
    QVERIFY(shown.startsWith(QString(100, QLatin1Char('x')) + QChar(0x200B)));
    // 1,000,000 - 1000 = 999,000: the removed override is not part of the count.
    QVERIFY2(shown.endsWith(QStringLiteral("\u2026 [999000 more characters not shown]")), qPrintable(shown.right(60)));
    // The note itself has no "x", so this counts just the reply's own letters.
    QCOMPARE(shown.count(QLatin1Char('x')), 1000);
    QVERIFY(!shown.contains(QChar(0x202E)));
    QCOMPARE(boundedForDisplay(QString("short answer"), 1000, 100), QString("short answer"));
}

QTEST_APPLESS_MAIN(TestText)
#include "test_text.moc"
