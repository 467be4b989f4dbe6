// The benchmark's normalisation: a reference and an engine's text that differ only in how numbers,
// case and punctuation are written come out the same.

#include "TranscriptNormaliser.h"

#include <QTest>

using namespace lectaro::bench;

// Checks that scoringUnits turns a text and its language code into the expected words, or single
// characters for Chinese, and that editDistance counts the changes between two such lists. Qt Test
// pairs a slot with the one of the same name ending in _data, runs that first to fill a table,
// then calls the test slot once per row. Rows share no state, so one can be added, moved or run
// alone. Many rows come in pairs, a spoken and a written form with the same expected text, because
// a difference between the two would be scored as a word error.
class TestTranscriptNormaliser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Values of a row go in the order of the columns below: language, text, expected. The expected
    // text shows the units joined by single spaces.
    void units_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // English: words and digits to one form.
        QTest::newRow("ten") << "en"
                             << "Go forward ten meters."
                             << "go forward 10 meters";
        QTest::newRow("10") << "en"
                            << "Go forward 10 meters."
                            << "go forward 10 meters";
        QTest::newRow("twenty five") << "en"
                                     << "twenty five"
                                     << "25";
        QTest::newRow("twenty-five") << "en"
                                     << "Twenty-five"
                                     << "25";
        QTest::newRow("hundred and five") << "en"
                                          << "one hundred and five"
                                          << "105";
        // Here "a" counts as 1 because a multiplier follows, and "and" joins the parts: 1 * 1000 +
        // 1 = 1001. The rows "a alone" and "and between words" hold the opposite cases, where both
        // stay words.
        QTest::newRow("a thousand") << "en"
                                    << "a thousand and one nights"
                                    << "1001 nights";
        // Multipliers nest: 2 * 1000 + 3 * 100 + 40 = 2340.
        QTest::newRow("thousands") << "en"
                                   << "two thousand three hundred forty"
                                   << "2340";
        QTest::newRow("1,000,000") << "en"
                                   << "1,000,000 cells"
                                   << "1000000 cells";
        QTest::newRow("million") << "en"
                                 << "one million cells"
                                 << "1000000 cells";
        // A year read in pairs: 17 * 100 + 89 = 1789, not the sum 17 + 80 + 9.
        QTest::newRow("year") << "en"
                              << "in seventeen eighty nine"
                              << "in 1789";
        QTest::newRow("year digits") << "en"
                                     << "in 1789."
                                     << "in 1789";
        QTest::newRow("nineteen hundred") << "en"
                                          << "nineteen hundred"
                                          << "1900";
        QTest::newRow("first") << "en"
                               << "The First World War"
                               << "the 1st world war";
        QTest::newRow("1st") << "en"
                             << "the 1st world war"
                             << "the 1st world war";
        // Only the last word is an ordinal, yet the whole number takes the suffix: 20 + 1 gives
        // 21st.
        QTest::newRow("twenty first") << "en"
                                      << "twenty first century"
                                      << "21st century";
        QTest::newRow("21st") << "en"
                              << "21st century"
                              << "21st century";
        // "second" is read as an ordinal, and the apostrophe inside "Newton's" survives.
        QTest::newRow("second") << "en"
                                << "Newton's second law"
                                << "newton's 2nd law";
        // The plural decade joins the century before it: 19 * 100 + 90, with the s kept, so it
        // equals the written 1990s below.
        QTest::newRow("nineties") << "en"
                                  << "the nineteen nineties"
                                  << "the 1990s";
        QTest::newRow("1990s") << "en"
                               << "the 1990s"
                               << "the 1990s";
        QTest::newRow("percent") << "en"
                                 << "five percent"
                                 << "5 percent";
        QTest::newRow("%") << "en"
                           << "5%"
                           << "5 percent";
        QTest::newRow("dollars") << "en"
                                 << "five dollars"
                                 << "5 dollars";
        // The sign stands before the number but its word comes after it, in the order in which the
        // amount is spoken.
        QTest::newRow("$5") << "en"
                            << "$5."
                            << "5 dollars";
        // "point" becomes a decimal point only between numbers, and the digits after it are strung
        // together, not added: 3, then 1 and 4, give 3.14. In "at that point" it stays a word.
        QTest::newRow("point") << "en"
                               << "three point one four"
                               << "3.14";
        QTest::newRow("3.14") << "en"
                              << "3.14"
                              << "3.14";
        QTest::newRow("zero") << "en"
                              << "equal to zero"
                              << "equal to 0";
        // Two units in a row form no larger number, so they stay apart instead of becoming 10 or
        // 55.
        QTest::newRow("separate numbers") << "en"
                                          << "five five"
                                          << "5 5";
        // A word between two numbers ends the first one, so 8 and 4 are not combined.
        QTest::newRow("cards") << "en"
                               << "eight of spades four of clubs"
                               << "8 of spades 4 of clubs";
        QTest::newRow("and between words") << "en"
                                           << "mitosis and meiosis"
                                           << "mitosis and meiosis";
        QTest::newRow("a alone") << "en"
                                 << "a limit below one"
                                 << "a limit below 1";
        QTest::newRow("point alone") << "en"
                                     << "at that point"
                                     << "at that point";
        // The typographic apostrophe becomes the plain one, while quote marks around a word are
        // dropped.
        QTest::newRow("apostrophes") << "en"
                                     << "The cell’s 'energy'"
                                     << "the cell's energy";
        // A hyphen splits ordinary words into two units, whereas in "Twenty-five" the parts
        // combine into one number.
        QTest::newRow("hyphen") << "en"
                                << "ill-disposed"
                                << "ill disposed";
        // Other languages: their plain cardinals and digits alike.
        QTest::newRow("ru words") << "ru"
                                  << "Двадцать пять процентов."
                                  << "25 процентов";
        QTest::newRow("ru digits") << "ru"
                                   << "25 процентов"
                                   << "25 процентов";
        QTest::newRow("ru thousand") << "ru"
                                     << "триста тысяч километров"
                                     << "300000 километров";
        // A space between groups of digits is a thousands separator here, so 300 000 is one unit,
        // unlike the two spoken fives in English.
        QTest::newRow("ru spaced digits") << "ru"
                                          << "300 000 километров"
                                          << "300000 километров";
        QTest::newRow("ru yo") << "ru"
                               << "Даёт её"
                               << "дает ее";
        // The typographic apostrophe must not keep the number word from being recognised as 5; the
        // one inside the second word stays.
        QTest::newRow("uk apostrophe") << "uk"
                                       << "П’ять зв'язків"
                                       << "5 зв'язків";
        QTest::newRow("pl") << "pl"
                            << "dwadzieścia jeden"
                            << "21";
        // German puts the unit before the ten inside one word: 5 + 20 = 25.
        QTest::newRow("de compound") << "de"
                                     << "fünfundzwanzig Grad"
                                     << "25 grad";
        QTest::newRow("de hundert") << "de"
                                    << "drei hundert"
                                    << "300";
        // The comma is a decimal mark here and becomes a point, while in the English row 1,000,000
        // it only groups digits and vanishes.
        QTest::newRow("de decimal comma") << "de"
                                          << "3,5 Prozent"
                                          << "3.5 prozent";
        // French adds on top of sixty: 60 + 10 + 8 = 78.
        QTest::newRow("fr soixante-dix") << "fr"
                                         << "soixante-dix-huit"
                                         << "78";
        // Here "quatre" multiplies and "dix" adds: 4 * 20 + 10 = 90. A plain sum would give 34.
        QTest::newRow("fr quatre-vingt-dix") << "fr"
                                             << "quatre-vingt-dix"
                                             << "90";
        QTest::newRow("fr dix-sept") << "fr"
                                     << "dix-sept"
                                     << "17";
        QTest::newRow("fr apostrophe") << "fr"
                                       << "L'énergie ne disparaît pas"
                                       << "l'énergie ne disparaît pas";
        QTest::newRow("es y") << "es"
                              << "treinta y cinco"
                              << "35";
        QTest::newRow("es veinti") << "es"
                                   << "veintitrés"
                                   << "23";
        QTest::newRow("es question") << "es"
                                     << "¿Quién puede explicar?"
                                     << "quién puede explicar";
        // Italian stands for a language without number rules: case and punctuation are still
        // evened out, but the number word stays a word.
        QTest::newRow("unknown language") << "it"
                                          << "Ventuno, gradi!"
                                          << "ventuno gradi";
        // Chinese: characters, numerals as digits.
        QTest::newRow("zh eighteen") << "zh"
                                     << "十八世纪。"
                                     << "1 8 世 纪";
        // Each digit is a unit of its own, like each character, so 18 counts as two units in the
        // word error rate.
        QTest::newRow("zh 18") << "zh"
                               << "18世纪"
                               << "1 8 世 纪";
        QTest::newRow("zh year by digits") << "zh"
                                           << "一七八九年"
                                           << "1 7 8 9 年";
        // Built from multipliers, 1 * 1000 + 7 * 100 + 8 * 10 + 9 = 1789, and then split into the
        // same digits as the year read digit by digit above.
        QTest::newRow("zh year as number") << "zh"
                                           << "一千七百八十九年"
                                           << "1 7 8 9 年";
        // The zero character only marks the skipped tens: 100 + 5 = 105, with no digit added for
        // it.
        QTest::newRow("zh hundred and five") << "zh"
                                             << "一百零五"
                                             << "1 0 5";
        // The multiplier applies to all that precedes it: 3 * 10 * 10000 = 300000.
        QTest::newRow("zh wan") << "zh"
                                << "三十万公里"
                                << "3 0 0 0 0 0 公 里";
        // Without a numeral before it, the multiplier stays a plain character; only the one after
        // it becomes a digit.
        QTest::newRow("zh wan alone") << "zh"
                                      << "万一"
                                      << "万 1";
        // British and American spellings, titles written out.
        QTest::newRow("favours") << "en"
                                 << "Selection favours favourable traits."
                                 << "selection favors favorable traits";
        QTest::newRow("analysed centre") << "en"
                                         << "She analysed the centre of the fibres."
                                         << "she analyzed the center of the fibers";
        QTest::newRow("organisation") << "en"
                                      << "Organisations organise; modelling travelled."
                                      << "organizations organize modeling traveled";
        // Guards against spelling rules that are too broad: these words end like British forms in
        // -ise, -yse or -our but must stay as they are. Only "Four" changes, as a number.
        QTest::newRow("not british") << "en"
                                     << "Four wise analyses rise, our hour."
                                     << "4 wise analyses rise our hour";
        QTest::newRow("titles") << "en"
                                << "Mr. Dashwood and Dr Watson"
                                << "mister dashwood and doctor watson";
        // The numeral becomes 1 even inside an everyday phrase. That costs nothing in scoring,
        // since reference and hypothesis go through the same rule.
        QTest::newRow("zh punctuation") << "zh"
                                        << "谁能解释一下，为什么？"
                                        << "谁 能 解 释 1 下 为 什 么";
    }

    // QFETCH finds a column by the variable's name and type, so both must match what units_data
    // declares.
    void units() {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(scoringUnits(text, language).join(QLatin1Char(' ')), expected);
    }

    // The rule the earlier figures were computed with, for setting them side by side.
    void lettersOnly() {
        // Digits are dropped and not converted, which leaves "nd" of "2nd"; the inner apostrophe
        // stays and the quotes go.
        QCOMPARE(lettersOnlyUnits("Newton's 2nd law, 'quoted'").join(QLatin1Char(' ')),
                 QString("newton's nd law quoted"));
    }

    void editDistance_data() {
        QTest::addColumn<QString>("ref");
        QTest::addColumn<QString>("hyp");
        QTest::addColumn<int>("errors");
        QTest::newRow("same") << "a b c"
                              << "a b c" << 0;
        QTest::newRow("substitution") << "a b c"
                                      << "a x c" << 1;
        QTest::newRow("deletion") << "a b c"
                                  << "a c" << 1;
        QTest::newRow("insertion") << "a b c"
                                   << "a b b c" << 1;
        // With nothing recognised, each reference word is a deletion, so the count equals the
        // reference's length, 3.
        QTest::newRow("empty hypothesis") << "a b c"
                                          << "" << 3;
        // Each extra word is an insertion, so the errors can exceed the number of reference words.
        QTest::newRow("empty reference") << ""
                                         << "a b" << 2;
    }

    // Splitting an empty string would otherwise give a list with one empty entry; SkipEmptyParts
    // makes it a truly empty list, which the two "empty" rows are about.
    void editDistance() {
        QFETCH(QString, ref);
        QFETCH(QString, hyp);
        QFETCH(int, errors);
        // The full qualification is needed: inside this class the bare name finds the test slot of
        // the same name, which takes no arguments.
        QCOMPARE(lectaro::bench::editDistance(ref.split(' ', Qt::SkipEmptyParts), hyp.split(' ', Qt::SkipEmptyParts)),
                 errors);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTranscriptNormaliser)
#include "test_transcript_normaliser.moc"
