#include "core/util/Json.h"

#include <QTest>

#include <cmath>
#include <limits>

using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

class TestJson : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writesLikeTheProgramEverywhere();
    void numbers_data();
    void numbers();
    void outOfRangeNumbers_data();
    void outOfRangeNumbers();
    void escapesEverythingOutsideAscii();
    void keepsMemberOrderAndUnknownKeys();
    void rejectsDamagedText_data();
    void rejectsDamagedText();
    void copiesAreIndependent();
};

void TestJson::writesLikeTheProgramEverywhere() {
    Json value(JsonObject{{QStringLiteral("opacity"), 0.82},
                          {QStringLiteral("font_size"), 10},
                          {QStringLiteral("pinned_languages"), Json(JsonArray{"ru", "en"})},
                          {QStringLiteral("collapse_examples"), true},
                          {QStringLiteral("x"), nullptr},
                          {QStringLiteral("empty"), Json(JsonObject{})}});
    QCOMPARE(value.dump(), QByteArray(R"({"opacity": 0.82, "font_size": 10, "pinned_languages": ["ru", "en"], )"
                                      R"("collapse_examples": true, "x": null, "empty": {}})"));
    QCOMPARE(Json(JsonObject{}).dump(), QByteArray("{}"));
}

void TestJson::numbers_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("two decimals") << QByteArray("0.82") << QByteArray("0.82");
    QTest::newRow("integer") << QByteArray("10") << QByteArray("10");
    QTest::newRow("whole double") << QByteArray("1.0") << QByteArray("1.0");
    QTest::newRow("negative") << QByteArray("-0.3") << QByteArray("-0.3");
    QTest::newRow("small") << QByteArray("0.0001") << QByteArray("0.0001");
    QTest::newRow("smaller") << QByteArray("0.00001") << QByteArray("1e-05");
    QTest::newRow("large double") << QByteArray("1e16") << QByteArray("1e+16");
    QTest::newRow("below exponent") << QByteArray("123456789012345.0") << QByteArray("123456789012345.0");
    QTest::newRow("third") << QByteArray("0.1e0") << QByteArray("0.1");
    QTest::newRow("int64 overflow") << QByteArray("99999999999999999999") << QByteArray("1e+20");
}

void TestJson::numbers() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    auto value = Json::parse(text);
    QVERIFY(value);
    QCOMPARE(value->dump(), written);
    QCOMPARE(Json::parse(written)->dump(), written); // reads back the same
}

void TestJson::outOfRangeNumbers_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("value");
    const double inf = std::numeric_limits<double>::infinity();
    // Too large is an infinity of its sign, never 0; too small is 0.
    QTest::newRow("1e999") << QByteArray("1e999") << inf;
    QTest::newRow("-1e999") << QByteArray("-1e999") << -inf;
    QTest::newRow("many digits") << QByteArray("1" + QByteArray(400, '0') + ".5") << inf;
    QTest::newRow("small mantissa, huge exponent") << QByteArray("0.000001e400") << inf;
    QTest::newRow("1e-999") << QByteArray("1e-999") << 0.0;
    QTest::newRow("big mantissa, tiny exponent") << QByteArray("123456e-1000") << 0.0;
    QTest::newRow("huge exponent text") << QByteArray("2E+99999999999999999999") << inf;
}

void TestJson::outOfRangeNumbers() {
    QFETCH(QByteArray, text);
    QFETCH(double, value);
    const auto parsed = Json::parse(text);
    QVERIFY(parsed && parsed->isNumber());
    QCOMPARE(parsed->toDouble(), value);
    QCOMPARE(std::signbit(parsed->toDouble()), std::signbit(value));
    // Written back, it reads as the same value: a saved file stays readable.
    const auto again = Json::parse(parsed->dump());
    QVERIFY2(again, parsed->dump().constData());
    QCOMPARE(again->toDouble(), value);
    QCOMPARE(Json(std::numeric_limits<double>::quiet_NaN()).dump(), QByteArray("null"));
}

void TestJson::escapesEverythingOutsideAscii() {
    const QString text = QStringLiteral("Привет \"q\"\\ \n\t\x01 中 ") + QString::fromUcs4(U"\U0001F600");
    const QByteArray dumped = Json(text).dump();
    QCOMPARE(dumped, QByteArray(R"("\u041f\u0440\u0438\u0432\u0435\u0442 \"q\"\\ \n\t\u0001 \u4e2d \ud83d\ude00")"));
    auto back = Json::parse(dumped);
    QVERIFY(back);
    QCOMPARE(back->toString(), text);
    // Raw UTF-8 input decodes as well.
    QCOMPARE(Json::parse(QByteArray("\"\xd0\x9f\xf0\x9f\x98\x80\""))->toString(),
             QStringLiteral("П") + QString::fromUcs4(U"\U0001F600"));
}

void TestJson::keepsMemberOrderAndUnknownKeys() {
    auto value = Json::parse(R"({"zeta": 1, "alpha": {"b": 2, "a": [1, "x"]}, "mid": "m"})");
    QVERIFY(value);
    value->object().insert(QStringLiteral("alpha"), 3);
    value->object().insert(QStringLiteral("new"), "n");
    QCOMPARE(value->dump(), QByteArray(R"({"zeta": 1, "alpha": 3, "mid": "m", "new": "n"})"));
    QVERIFY(value->object().remove(QStringLiteral("zeta")));
    QCOMPARE(value->object().keys(), (QStringList{"alpha", "mid", "new"}));
}

void TestJson::rejectsDamagedText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("truncated") << QByteArray(R"({"a": 1)");
    QTest::newRow("trailing") << QByteArray(R"({"a": 1} x)");
    QTest::newRow("bad escape") << QByteArray(R"("\q")");
    QTest::newRow("raw control") << QByteArray("\"a\nb\"");
    QTest::newRow("leading zero") << QByteArray("01");
    QTest::newRow("deep") << QByteArray(100000, '[');
}

void TestJson::rejectsDamagedText() {
    QFETCH(QByteArray, text);
    QString error;
    QVERIFY(!Json::parse(text, &error));
    QVERIFY(!error.isEmpty());
}

void TestJson::copiesAreIndependent() {
    Json original(JsonObject{{QStringLiteral("list"), Json(JsonArray{"a"})}});
    Json copy = original;
    copy[QStringLiteral("list")].array().push_back("b");
    QCOMPARE(original[u"list"].array().size(), size_t(1));
    QCOMPARE(copy[u"list"].array().size(), size_t(2));
}

QTEST_APPLESS_MAIN(TestJson)
#include "test_json.moc"
