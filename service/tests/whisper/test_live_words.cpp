// The words a stream shows while the audio arrives: the units passes are compared in (Chinese and
// Japanese are written without spaces), the rate of words a pass must hear, and what is confirmed.
#include "LiveWords.h"

#include <QTest>

using lectaro::whisper::joinWords;
using lectaro::whisper::LiveWords;
using lectaro::whisper::splitWords;
using lectaro::whisper::spokenWords;
using lectaro::whisper::tooFewWords;

namespace {

QStringList units(const std::string& text) {
    QStringList out;
    for (const std::string& unit : splitWords(text))
        out << QString::fromStdString(unit);
    return out;
}

} // namespace

class TestLiveWords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void speechRate_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("words");
        QTest::addColumn<bool>("tooFew");
        QTest::newRow("english sentence") << "What is the capital of France?" << 3.0 << 6 << false;
        QTest::newRow("english over 6 s") << "What is the capital of France?" << 6.0 << 6 << false;
        QTest::newRow("thank you over 25 s") << "Thank you." << 25.0 << 2 << true;
        QTest::newRow("short clip, one word") << "Hello." << 1.5 << 1 << false;
        QTest::newRow("chinese over 6 s") << "今天我们学习数学。" << 6.0 << 8 << false;
        QTest::newRow("chinese over 12 s") << "我是市场师。我们今天学习数学和物理。" << 12.0 << 16 << false;
        QTest::newRow("chinese, two characters over 25 s") << "谢谢" << 25.0 << 2 << true;
        QTest::newRow("japanese kana and kanji") << "こんにちは、今日は数学です。" << 6.0 << 12 << false;
        QTest::newRow("katakana with the long mark") << "コーヒー" << 1.0 << 4 << false;
        QTest::newRow("korean, spaced") << "안녕하세요 여러분 오늘은 수학입니다" << 5.0 << 4 << false;
        QTest::newRow("mixed chinese and latin") << "我用Python写代码" << 3.0 << 6 << false;
        QTest::newRow("dots") << "..." << 1.0 << 0 << true;
        QTest::newRow("note sign") << "♪" << 1.0 << 0 << true;
    }
    void speechRate() {
        QFETCH(QString, text);
        QFETCH(double, seconds);
        QFETCH(int, words);
        QFETCH(bool, tooFew);
        QCOMPARE(spokenWords(text.toStdString()), std::size_t(words));
        QCOMPARE(tooFewWords(text.toStdString(), static_cast<std::size_t>(seconds * 16000)), tooFew);
    }

    // Units and the text they give back: spaced words as before, and each Han or kana character
    // with the punctuation after it, joined without spaces.
    void units_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("units");
        QTest::addColumn<QString>("joined");
        QTest::newRow("english") << " What is the  capital?\n"
                                 << QStringList{"What", " is", " the", " capital?"} << "What is the capital?";
        QTest::newRow("chinese") << "我是市场师。" << QStringList{"我", "是", "市", "场", "师。"} << "我是市场师。";
        QTest::newRow("two chinese sentences")
            << "你好。 我是学生。" << QStringList{"你", "好。", " 我", "是", "学", "生。"} << "你好。 我是学生。";
        QTest::newRow("japanese") << "今日は、数学" << QStringList{"今", "日", "は、", "数", "学"} << "今日は、数学";
        QTest::newRow("latin inside chinese")
            << "我用Python写 C++ 代码" << QStringList{"我", "用", "Python", "写", " C++", " 代", "码"}
            << "我用Python写 C++ 代码";
        QTest::newRow("korean") << "안녕하세요 여러분" << QStringList{"안녕하세요", " 여러분"} << "안녕하세요 여러분";
        QTest::newRow("empty") << "  " << QStringList{} << "";
    }
    void units() {
        QFETCH(QString, text);
        QFETCH(QStringList, units);
        QFETCH(QString, joined);
        QCOMPARE(::units(text.toStdString()), units);
        QCOMPARE(QString::fromStdString(joinWords(splitWords(text.toStdString()))), joined);
    }

    // Passes one after another: what is shown after each, and what is confirmed (never changes).
    void confirmation_data() {
        QTest::addColumn<QStringList>("passes");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("confirmed");
        QTest::newRow("english") << QStringList{"What is it", "What is the", "What is the difference"}
                                 << QStringList{"What is it", "What is the", "What is the difference"}
                                 << QStringList{"", "What is", "What is the"};
        QTest::newRow("a confirmed word stays") << QStringList{"What is the", "What is the", "What was a"}
                                                << QStringList{"What is the", "What is the", "What is the"}
                                                << QStringList{"", "What is the", "What is the"};
        QTest::newRow("a dropped pass keeps the confirmed words")
            << QStringList{"What is it", "What is the", ""} << QStringList{"What is it", "What is the", "What is"}
            << QStringList{"", "What is", "What is"};
        // Characters, not whole sentences, are confirmed.
        QTest::newRow("chinese") << QStringList{"今天我们", "今天我们学习", "今天我们学习数学。"}
                                 << QStringList{"今天我们", "今天我们学习", "今天我们学习数学。"}
                                 << QStringList{"", "今天我们", "今天我们学习"};
        QTest::newRow("chinese, a character heard again differently")
            << QStringList{"我是市场", "我是市场师。", "我是市长师。"}
            << QStringList{"我是市场", "我是市场师。", "我是市场师。"} << QStringList{"", "我是市场", "我是市场师。"};
    }
    void confirmation() {
        QFETCH(QStringList, passes);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, confirmed);
        LiveWords live;
        for (qsizetype i = 0; i < passes.size(); ++i) {
            QCOMPARE(QString::fromStdString(live.update(splitWords(passes[i].toStdString()), false)), shown[i]);
            QCOMPARE(QString::fromStdString(joinWords(live.confirmed())), confirmed[i]);
        }
    }

    // A pass over a whole 30-s window stands for it; the next window's words follow it, after a
    // space unless they are written unspaced.
    void windows_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("shown");
        QTest::newRow("english") << "the end of it."
                                 << "And then"
                                 << "the end of it. And then";
        QTest::newRow("chinese") << "我们学习数学。"
                                 << "然后"
                                 << "我们学习数学。然后";
    }
    void windows() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, shown);
        LiveWords live;
        live.update(splitWords(first.toStdString()), true);
        QCOMPARE(QString::fromStdString(live.update(splitWords(second.toStdString()), false)), shown);
        QCOMPARE(QString::fromStdString(joinWords(live.confirmed())), first);
    }
};

QTEST_GUILESS_MAIN(TestLiveWords)
#include "test_live_words.moc"
