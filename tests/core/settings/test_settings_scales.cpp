/*
 * Pins the numbers behind the settings screen and the onboarding texts by comparing plain
 * functions with fixed expected values. Pointer positions are turned into opacity, font size and
 * palette colour, values are turned back into knob positions, and stored values are brought into
 * range. The onboarding texts are compared across languages, with English as the reference for
 * pictures, layout and control names. No state is shared, so the tests can run in any order.
 */
#include "core/onboarding/HintTexts.h"
#include "core/settings/SettingsScales.h"

#include <QtTest>

using namespace lectaro;
using namespace lectaro::settings;

// The slider tests share one geometry: the knob travels from x = 7 to x = 213, a span of 206
// pixels, and positions outside it count as the nearer end.
class TestSettingsScales : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- Sliders ----------------------------------------------------------------------------------

    void opacityFromPointer_data() {
        // The middle row traces as (110 - 7) / 206 = 0.5, and 0.30 + 0.5 * 0.70 = 0.65. At x = 10
        // the result is 0.3102, which becomes 0.31, so values move in hundredths. QCOMPARE allows
        // doubles a tiny relative difference.
        QTest::addColumn<int>("x");
        QTest::addColumn<double>("opacity");
        QTest::newRow("left of the track") << -40 << 0.30;
        QTest::newRow("knob's left end") << 7 << 0.30;
        QTest::newRow("one step in") << 10 << 0.31;
        QTest::newRow("middle") << 110 << 0.65;
        QTest::newRow("knob's right end") << 213 << 1.00;
        QTest::newRow("right of the track") << 500 << 1.00;
    }
    void opacityFromPointer() {
        QFETCH(int, x);
        QFETCH(double, opacity);
        QCOMPARE(opacityAtX(x), opacity);
    }

    // Every size's first pointer x, and the pixel before it still giving the size below.
    void fontSizeFromPointer_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("firstX");
        // Thirteen steps over 206 pixels make about 15.85 pixels per size, and a size begins at
        // the first whole pixel past its threshold: size 8 at 7 + 15.85 = 22.85, so 23, and size
        // 10 at 54.54, so 55. The fraction is cut off and not rounded, otherwise the changes would
        // lie halfway between these.
        const int firstX[] = {7, 23, 39, 55, 71, 87, 103, 118, 134, 150, 166, 182, 198, 213};
        for (int i = 0; i < 14; ++i)
            QTest::addRow("%d", 7 + i) << 7 + i << firstX[i];
    }
    void fontSizeFromPointer() {
        QFETCH(int, size);
        QFETCH(int, firstX);
        QCOMPARE(fontSizeAtX(firstX), size);
        // Size 7 has no size below it: x = 6 is left of the travel and still gives 7.
        QCOMPARE(fontSizeAtX(firstX - 1), size == 7 ? 7 : size - 1);
        QCOMPARE(fontSizeAtX(firstX + 400), 20);
    }

    void knobPositions() {
        // The fraction times 206 is cut to a whole pixel and moved right by 7. For size 10 that
        // gives 54, one pixel before the pointer position at which size 10 begins.
        QCOMPARE(knobX(opacityFraction(0.30)), 7);
        QCOMPARE(knobX(opacityFraction(1.00)), 213);
        QCOMPARE(knobX(opacityFraction(0.82)), 160); // 0.742857 * 206 = 153.03
        QCOMPARE(knobX(fontSizeFraction(10)), 54);   // 3/13 * 206 = 47.5
        QCOMPARE(knobX(fontSizeFraction(20)), 213);
    }

    // ---- Values from a hand-edited file --------------------------------------------------------------

    void storedValuesBroughtIntoRange() {
        QCOMPARE(clampOpacity(0.05), 0.30);
        QCOMPARE(clampOpacity(4.0), 1.00);
        QCOMPARE(clampOpacity(0.57), 0.57);
        QCOMPARE(clampOpacity(std::numeric_limits<double>::infinity()), 1.00);
        // NaN needs a case of its own, because it compares false with both limits and would pass
        // through an ordinary clamp unchanged.
        QCOMPARE(clampOpacity(std::numeric_limits<double>::quiet_NaN()), 1.00);
        QCOMPARE(clampFontSize(-3), 7);
        QCOMPARE(clampFontSize(std::numeric_limits<int>::max()), 20);
        QCOMPARE(clampFontSize(13), 13);
    }

    void colorTexts_data() {
        // The one accepted form is a # with six hex digits, returned in lower case; an empty
        // result means refused. Short forms and colour names are valid to QColor, so they show
        // that its parser alone would not do. The trailing newline matters because $ in a regular
        // expression also matches just before a final newline.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("lower case") << "#a1b2c3"
                                    << "#a1b2c3";
        QTest::newRow("upper case") << "#A1B2C3"
                                    << "#a1b2c3";
        QTest::newRow("three digits") << "#abc"
                                      << "";
        QTest::newRow("no sign") << "a1b2c3"
                                 << "";
        QTest::newRow("name") << "red"
                              << "";
        QTest::newRow("not hex") << "#zzzzzz"
                                 << "";
        QTest::newRow("trailing") << "#a1b2c3\n"
                                  << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void colorTexts() {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(normalizedColor(text), normalized);
    }

    // ---- Palette ------------------------------------------------------------------------------------------

    void paletteColors_data() {
        // Columns 0 to 29 are the grey strip and the hues start at x = 30. The expected colours
        // fit 190 columns for the full circle: x = 93 gives 63 / 190 * 360 = 119.4 degrees, a
        // little short of pure green, hence 5d and not 5c in the red part. Colours get darker
        // towards the bottom.
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QString>("color");
        QTest::newRow("grey top") << 0 << 0 << "#e5e5e5";
        QTest::newRow("grey bottom") << 0 << 49 << "#5c5c5c";
        QTest::newRow("grey strip's right edge") << 29 << 0 << "#e5e5e5";
        QTest::newRow("red top") << 30 << 0 << "#f7d3d3";
        QTest::newRow("red middle") << 30 << 25 << "#e25c5c";
        QTest::newRow("green") << 93 << 25 << "#5de25c";
        QTest::newRow("cyan") << 125 << 25 << "#5ce2e2";
        QTest::newRow("blue") << 157 << 25 << "#5d5ce2";
        QTest::newRow("dark red") << 30 << 49 << "#9c1b1b";
        QTest::newRow("clamped past the corner") << 500 << 500 << QString();
        QTest::newRow("clamped before the corner") << -5 << -5 << "#e5e5e5";
    }
    void paletteColors() {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QString, color);
        // An empty colour stands for "the same as the last pixel", so that row checks the clamping
        // to (219, 49) without fixing the colour there.
        if (color.isEmpty())
            color = paletteColorAt(219, 49);
        QCOMPARE(paletteColorAt(x, y), color);
    }

    // ---- Hint texts ----------------------------------------------------------------------------------------

    void hintLanguagesAndPictures() {
        QCOMPARE(onboarding::languages(), (QStringList{"EN", "RU", "UA"}));
        for (const QString& lang : onboarding::languages()) {
            const auto& steps = onboarding::steps(lang);
            QCOMPARE(steps.size(), size_t(17));
            for (size_t i = 0; i < steps.size(); ++i) {
                QVERIFY2(!steps[i].title.isEmpty() && !steps[i].desc.isEmpty(), qPrintable(lang));
                QCOMPARE(steps[i].image, onboarding::steps(QStringLiteral("EN"))[i].image);
                // Just the steps with index 13, 14 and 15 have a picture; the others must leave it
                // empty.
                QCOMPARE(steps[i].image.isEmpty(), i < 13 || i > 15);
            }
            // The newlines on both sides require the command to stand on a line of its own in each
            // language.
            QVERIFY(steps[12].desc.contains(QStringLiteral("\nbrew install blackhole-2ch\n")));
            QVERIFY(steps[16].desc.contains(QStringLiteral("Lectaro")));
        }
        // An unknown language code falls back to English.
        QCOMPARE(onboarding::steps(QStringLiteral("XX"))[0].title, QStringLiteral("Welcome!"));
        QCOMPARE(onboarding::steps(QStringLiteral("RU"))[0].title, QStringLiteral("Добро пожаловать!"));
        QCOMPARE(onboarding::steps(QStringLiteral("UA"))[10].title, QStringLiteral("Кастомні промпти"));
    }

    // The translations keep the English layout line for line (breaks, blank lines, bullets) and the
    // control names the screen shows.
    void translationsKeepLayoutAndControlNames() {
        const auto& english = onboarding::steps(QStringLiteral("EN"));
        const QStringList controls{
            "Cut & Answer",    "Capture", "CONTEXT", "History", "Export",        "Load",
            "Custom",          "Paste",   "General", "Law",     "Medicine",      "Hints",
            "Pause",           "Resume",  "Next",    "+ New",   "BlackHole 2ch", "Multi-Output Device",
            "Audio MIDI Setup"};
        for (const QString& lang : {QStringLiteral("RU"), QStringLiteral("UA")}) {
            const auto& steps = onboarding::steps(lang);
            for (size_t i = 0; i < steps.size(); ++i) {
                const QStringList en = english[i].desc.split(QLatin1Char('\n'));
                const QStringList tr = steps[i].desc.split(QLatin1Char('\n'));
                // Names the language and the step, counted from 1, in the failure message.
                const QByteArray where = lang.toLatin1() + " step " + QByteArray::number(int(i) + 1);
                // Has to come before the loop: a failed check leaves the test, so tr[line] below
                // is never read past its end.
                QVERIFY2(en.size() == tr.size(), where.constData());
                for (int line = 0; line < en.size(); ++line) {
                    QVERIFY2(en[line].isEmpty() == tr[line].isEmpty(), where.constData());
                    QVERIFY2(en[line].startsWith(u'\u2022') == tr[line].startsWith(u'\u2022'), where.constData());
                }
                // A name is required only in the steps where the English text has it, and in
                // exactly the same spelling, since the search is case-sensitive.
                for (const QString& control : controls)
                    if (english[i].desc.contains(control))
                        QVERIFY2(steps[i].desc.contains(control), (where + " lacks " + control.toUtf8()).constData());
            }
        }
    }
};

// Runs without an application object, so the functions tested here must not depend on one.
QTEST_APPLESS_MAIN(TestSettingsScales)
#include "test_settings_scales.moc"
