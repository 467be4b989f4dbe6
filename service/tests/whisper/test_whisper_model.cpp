// The Whisper engine on the real tiny model: its features, encoder and first logits against the
// reference implementation's figures, whole transcriptions to the reference's token ids, silence,
// concurrent decodes on one model, aborts, and model files that must be refused.

#include "Gemm.h"
#include "LogMel.h"
#include "WhisperConfig.h"
#include "WhisperEngine.h"
#include "WhisperNetwork.h"
#include "WhisperTestSupport.h"
#include "WhisperTokenizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <random>
#include <thread>

using namespace lectaro::whisper;
using whisper_test::fixture;
using whisper_test::readWav;

namespace {

// A value that is not an array, such as a missing key, gives an empty list rather than an error,
// so a comparison against it fails as soon as the decode yields a token.
std::vector<int> ids(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(x.toInt());
    return out;
}

QString idsText(const std::vector<int>& v) {
    QStringList s;
    for (int i : v)
        s << QString::number(i);
    return s.join(QLatin1Char(' '));
}

// Round to nearest even, as a converting tool would store it.
uint16_t toHalf(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    // The sign moves from bit 31 of the single to bit 15 of the half and is or-ed back in at each
    // return, so negative zero keeps its sign.
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Changes the exponent's bias from 127 to 15: 1.0 is stored with 127 and becomes 15, while
    // 2^-15 is stored with 112 and becomes 0, which is below the half format's normal range.
    const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffffu;
    // An exponent of all ones is infinity or NaN. A NaN gets a fixed mantissa bit, because
    // dropping its low bits could leave a zero mantissa and turn it into infinity.
    if (((x >> 23) & 0xff) == 0xff)
        return static_cast<uint16_t>(sign | 0x7c00u | (mant ? 0x200u : 0));
    // From 65536 up (2^16, where exp is 31) there is no finite half left, so the result is
    // infinity.
    if (exp >= 31)
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (exp <= 0) {
        // Below 2^-25, less than half the smallest subnormal of 2^-24, everything rounds to a
        // signed zero. At exp = -10 the value can still round up, so that case goes on.
        if (exp < -10)
            return static_cast<uint16_t>(sign);
        // A subnormal half has no implied leading one, so the single's hidden bit is made explicit
        // before shifting. For 2^-15, exp is 0 and the shift 14, which gives 0x800000 >> 14 =
        // 0x200, that is 512 steps of 2^-24.
        mant |= 0x800000u;
        const int shift = 14 - exp;
        uint32_t h = mant >> shift;
        const uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
        // Rounding up from 0x3ff carries into 0x400, which is exactly the encoding of the smallest
        // normal half, so no special case is needed.
        if (rem > half || (rem == half && (h & 1)))
            ++h;
        return static_cast<uint16_t>(sign | h);
    }
    uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    const uint32_t rem = mant & 0x1fffu;
    // On a tie the even neighbour wins: 1 + 2^-11 stays 0x3c00, while 1 + 3 * 2^-11 goes from
    // 0x3c01 up to 0x3c02. A carry out of the mantissa raises the exponent, and from 0x7bff it
    // gives 0x7c00, so 65520 correctly becomes infinity.
    if (rem > 0x1000u || (rem == 0x1000u && (h & 1)))
        ++h;
    return static_cast<uint16_t>(sign | h);
}

// The tolerance is absolute up to a magnitude of 1 and relative above it: 0.001 for a wanted 0.5,
// but 0.02 for a wanted 20. A NaN compares false and so counts as not close.
bool close(double got, double want) {
    return std::abs(got - want) <= 1e-3 * std::max(1.0, std::abs(want));
}

// Dividing by 32768 maps 16-bit samples to the range from -1 up to just below 1: -32768 gives -1
// and 32767 gives about 0.99997.
std::vector<float> toFloat(const std::vector<int16_t>& pcm) {
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        f[i] = pcm[i] / 32768.0f;
    return f;
}

} // namespace

// The slots share one loaded model and one set of reference figures, both filled by initTestCase,
// which Qt Test runs first; if it fails, the other slots are not run. A slot with a partner ending
// in _data runs once per row of that table. The slots that damage or convert a model work on
// copies in a temporary folder, so the shared files stay as they were.
class TestWhisperModel : public QObject {
    Q_OBJECT

    QString folder_;
    std::shared_ptr<const WhisperModel> model_;
    // Stays null until the first bfloat16Encoder row that is not skipped loads it; later rows
    // reuse it, so the second copy of the weights is loaded at most once.
    std::shared_ptr<const WhisperModel> bf16_;
    // Keyed by the recording's file name. Each entry is read for its language, sample points,
    // prompt prefix and expected token ids.
    QJsonObject reference_;

    // One beam and no retries at other temperatures, so the ids can be compared directly with the
    // reference's greedy ones. With the fallback on, a looping recording would be cut short and
    // decoded again.
    DecodeOptions greedy() const {
        DecodeOptions o;
        o.beamSize = 1;
        o.temperatureFallback = false;
        return o;
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        folder_ = whisper_test::modelFolder(QStringLiteral("openai/whisper-tiny"), &why);
        if (folder_.isEmpty())
            QFAIL(qPrintable(why));
        model_ = WhisperModel::load(folder_.toStdString());
        QFile ref(fixture(QStringLiteral("reference.json")));
        QVERIFY(ref.open(QIODevice::ReadOnly));
        reference_ = QJsonDocument::fromJson(ref.readAll()).object().value(QStringLiteral("recordings")).toObject();
        // Qt's JSON calls turn a parse error or a missing key into an empty object, so this is
        // where a bad reference file shows up. Without it the tables built from the recordings
        // would have no rows to check.
        QVERIFY(!reference_.isEmpty());
    }

    void configComesFromTheFiles() {
        const WhisperConfig& c = model_->config();
        QCOMPARE(c.dModel, 384);
        QCOMPARE(c.encoderLayers, 4);
        QCOMPARE(c.numMelBins, 80);
        QCOMPARE(c.vocabSize, 51865);
        QCOMPARE(c.decoderStartToken, 50258);
        QCOMPARE(c.noTimestampsToken, 50363);
        QCOMPARE(c.noSpeechToken, 50362);
        QCOMPARE(c.prevSotToken, 50361);
        QCOMPARE(model_->languageToken("en"), 50259);
        QCOMPARE(model_->languageToken("ru"), 50263);
        // An unknown language code gives -1 here, whereas transcribe throws for the same code, as
        // longPromptKeepsTheNewest checks.
        QCOMPARE(model_->languageToken("xx"), -1);
        QCOMPARE(c.beginSuppressTokens, (std::vector<int>{220, 50257}));
    }

    void matchesTheReference_data() {
        QTest::addColumn<QString>("recording");
        for (const QString& r : reference_.keys())
            QTest::newRow(qPrintable(r)) << r;
    }

    // Features, encoder output and the first step's best logits within 1e-3; greedy ids identical.
    void matchesTheReference() {
        QFETCH(QString, recording);
        const QJsonObject ref = reference_.value(recording).toObject();
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        QVERIFY(!pcm.empty());
        const std::vector<float> audio = toFloat(pcm);
        const std::vector<float> mel = logMel(audio, 80);
        for (const QJsonValue& p : ref.value(QStringLiteral("mel")).toArray()) {
            const QJsonArray a = p.toArray();
            // The features are stored bin after bin, each with kWindowFrames values, and a
            // reference point is [bin, frame, value]. Point [2, 10, v] is therefore read at 2 *
            // kWindowFrames + 10.
            const float got = mel[static_cast<size_t>(a[0].toInt()) * kWindowFrames + a[1].toInt()];
            QVERIFY2(close(got, a[2].toDouble()), qPrintable(QStringLiteral("mel[%1][%2] = %3, the reference has %4")
                                                                 .arg(a[0].toInt())
                                                                 .arg(a[1].toInt())
                                                                 .arg(got)
                                                                 .arg(a[2].toDouble())));
        }
        const WhisperNetwork& net = model_->network();
        const std::vector<float> enc = net.encode(mel.data(), kWindowFrames, kWindowFrames);
        for (const QJsonValue& p : ref.value(QStringLiteral("encoder")).toArray()) {
            const QJsonArray a = p.toArray();
            // The encoder's output is stored the other way round from the features: position after
            // position, each with the model's 384 channels. Point [3, 5, v] is read at 3 * 384 + 5
            // = 1157.
            const float got = enc[static_cast<size_t>(a[0].toInt()) * 384 + a[1].toInt()];
            QVERIFY2(close(got, a[2].toDouble()),
                     qPrintable(QStringLiteral("encoder[%1][%2] = %3, the reference has %4")
                                    .arg(a[0].toInt())
                                    .arg(a[1].toInt())
                                    .arg(got)
                                    .arg(a[2].toDouble())));
        }
        DecoderState s;
        // 1500 is the number of encoder positions for a full window. It has to agree with the
        // length of enc, which was encoded from the whole window just above.
        net.start(s, enc, 1500, 1);
        const std::vector<int> prefix = ids(ref.value(QStringLiteral("prefix")));
        std::vector<float> logits;
        // The whole prefix goes through in one step, and logits are asked for at its last position
        // alone: index 3 for a prefix of four tokens. The result is thus a single row that can be
        // indexed directly by token id.
        net.step(s, prefix.data(), static_cast<int>(prefix.size()), {static_cast<int>(prefix.size()) - 1}, logits);
        const QJsonArray top = ref.value(QStringLiteral("first_logits")).toArray();
        // An empty list would let the loop below pass without comparing anything, and top[0] is
        // needed after it.
        QVERIFY(!top.isEmpty());
        for (const QJsonValue& p : top) {
            const QJsonArray a = p.toArray();
            const float got = logits[a[0].toInt()];
            QVERIFY2(close(got, a[1].toDouble()), qPrintable(QStringLiteral("logit of %1 = %2, the reference has %3")
                                                                 .arg(a[0].toInt())
                                                                 .arg(got)
                                                                 .arg(a[1].toDouble())));
        }
        // Closeness at a few ids does not show that no other token scores higher, so the maximum
        // over the whole row must also be the first entry of the reference's list.
        const int best = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        QCOMPARE(best, top[0].toArray()[0].toInt());

        // The same recording again, now through the public call from raw samples to tokens. If the
        // checks above pass and this one fails, the difference lies in the decoding after the
        // first step or in how transcribe prepares its input.
        const DecodeResult r =
            model_->transcribe(std::span<const int16_t>(pcm),
                               ref.value(QStringLiteral("language")).toString().toStdString(), {}, greedy());
        const std::vector<int> want = ids(ref.value(QStringLiteral("greedy")));
        QVERIFY2(r.tokens == want,
                 qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(r.tokens), idsText(want))));
        QVERIFY(!r.noSpeech);
        QVERIFY(r.avgLogProb < 0 && r.avgLogProb > -1.5);
    }

    // The encoder's weights in bfloat16: its output stays near single precision's and the greedy
    // words are the reference's.
    void bfloat16Encoder_data() { matchesTheReference_data(); }
    void bfloat16Encoder() {
        // Checked before anything is loaded, so a processor without the instructions skips the row
        // without reading the weights a second time.
        if (!lectaro::whisper::bf16Native())
            QSKIP("this processor has no bfloat16 products");
        QFETCH(QString, recording);
        if (!bf16_)
            bf16_ = WhisperModel::load(folder_.toStdString(), lectaro::whisper::Precision::BF16);
        // Makes sure the load kept the requested precision; otherwise the comparison below would
        // set single precision against itself and prove nothing.
        QCOMPARE(bf16_->network().precision(), lectaro::whisper::Precision::BF16);
        const QJsonObject ref = reference_.value(recording).toObject();
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        const std::vector<float> mel = logMel(toFloat(pcm), 80);
        // Both encoders get the same features, so any difference comes from the precision of the
        // weights and products alone.
        const std::vector<float> exact = model_->network().encode(mel.data(), kWindowFrames, kWindowFrames);
        const std::vector<float> rounded = bf16_->network().encode(mel.data(), kWindowFrames, kWindowFrames);
        QCOMPARE(rounded.size(), exact.size());
        double err = 0, norm = 0;
        for (size_t i = 0; i < exact.size(); ++i) {
            // Sums the squared differences and the squared exact values. The root of their ratio
            // is the relative error of the whole output, so 0.02 allows 2 percent overall while
            // single values may stray further. The sums are kept in double because hundreds of
            // thousands of terms are added.
            err += (rounded[i] - exact[i]) * double(rounded[i] - exact[i]);
            norm += exact[i] * double(exact[i]);
        }
        QVERIFY2(std::sqrt(err / norm) < 0.02,
                 qPrintable(QStringLiteral("relative error %1").arg(std::sqrt(err / norm))));
        const DecodeResult r =
            bf16_->transcribe(std::span<const int16_t>(pcm),
                              ref.value(QStringLiteral("language")).toString().toStdString(), {}, greedy());
        const std::vector<int> want = ids(ref.value(QStringLiteral("greedy")));
        QVERIFY2(r.tokens == want,
                 qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(r.tokens), idsText(want))));
    }

    // Beam search with five beams, the production setting. The reference's beam search ranks its
    // beams its own way, so only a recording where every ranking agrees is compared.
    void beamSearch_data() {
        QTest::addColumn<QString>("recording");
        QTest::newRow("en") << QStringLiteral("en_flite.wav");
    }
    void beamSearch() {
        QFETCH(QString, recording);
        const QJsonObject ref = reference_.value(recording).toObject();
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        DecodeOptions o;
        o.beamSize = 5;
        const DecodeResult r = model_->transcribe(
            std::span<const int16_t>(pcm), ref.value(QStringLiteral("language")).toString().toStdString(), {}, o);
        const std::vector<int> want = ids(ref.value(QStringLiteral("beam5")));
        QVERIFY2(r.tokens == want,
                 qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(r.tokens), idsText(want))));
        // The fallback is left on here, so this shows that the ids came from the first pass and
        // not from a retry at a higher temperature.
        QVERIFY(!r.fellBack);
    }

    // tiny hears espeak-ng's Russian poorly: every temperature fails. The pass kept is then the
    // likeliest one that does not loop, not the last, sampled at 1.0 (words of other scripts).
    void everyTemperatureFailing() {
        const std::vector<int16_t> pcm = readWav(fixture(QStringLiteral("ru_espeak.wav")));
        QVERIFY(!pcm.empty());
        DecodeTimings t;
        const DecodeResult r = model_->transcribe(std::span<const int16_t>(pcm), "ru", {}, DecodeOptions{}, &t);
        // One entry per temperature tried. Fewer would mean that a pass was accepted and the
        // recording no longer exercises this case.
        QCOMPARE(t.passList.size(), size_t{6});
        QString figures;
        const DecodePass* likeliest = nullptr;
        for (const DecodePass& p : t.passList) {
            figures +=
                QStringLiteral(" T %1: %2, ratio %3;").arg(p.temperature).arg(p.avgLogProb).arg(p.compressionRatio);
            // These are the two reasons for rejecting a pass: an average log-probability below -1,
            // or text that compresses by more than 2.4, the sign of a loop. A pass at -0.8 with a
            // ratio of 1.5 would have been accepted, and this test would lose its premise.
            QVERIFY2(p.avgLogProb < -1 || p.compressionRatio > 2.4,
                     qPrintable(QStringLiteral("a pass passed:") + figures));
            // Works out the expected choice independently of the engine: looping passes are left
            // out, and among the rest the highest log-probability wins. The strict comparison
            // keeps the earlier pass on a tie.
            if (p.compressionRatio <= 2.4 && (!likeliest || p.avgLogProb > likeliest->avgLogProb))
                likeliest = &p;
        }
        QVERIFY2(likeliest, qPrintable(QStringLiteral("every pass loops:") + figures));
        // The result does not say which pass it came from, so the pass is recognised by its
        // temperature, log-probability and token count together.
        QVERIFY2(r.temperature == likeliest->temperature && r.avgLogProb == likeliest->avgLogProb &&
                     r.tokens.size() == static_cast<size_t>(likeliest->tokens),
                 qPrintable(QStringLiteral("kept T %1 (%2):").arg(r.temperature).arg(r.avgLogProb) + figures));
        QVERIFY(r.fellBack);
        // Being unsure of the words must not be reported as silence, even when each pass was
        // rejected.
        QVERIFY(!r.noSpeech);
    }

    // With the fallback a loop is only a failure to retry: the pass ends once its text compresses
    // like one, and no sample that loops is kept over one that does not. tiny's greedy pass over
    // espeak-ng's Chinese loops to the decoder's last position without the fallback (the reference's
    // ids, matchesTheReference), and its beams over the Ukrainian sentence all loop.
    void loopEndsThePass_data() {
        QTest::addColumn<QString>("recording");
        QTest::addColumn<int>("beams");
        QTest::newRow("zh greedy") << QStringLiteral("zh_espeak.wav") << 1;
        QTest::newRow("uk 5 beams") << QStringLiteral("uk_espeak.wav") << 5;
    }
    void loopEndsThePass() {
        QFETCH(QString, recording);
        QFETCH(int, beams);
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        QVERIFY(!pcm.empty());
        DecodeOptions o;
        o.beamSize = beams;
        DecodeTimings t;
        // The language is taken from the first two letters of the file name, so zh_espeak.wav is
        // decoded as "zh". A new row has to follow that naming.
        const DecodeResult r =
            model_->transcribe(std::span<const int16_t>(pcm), recording.left(2).toStdString(), {}, o, &t);
        QString figures;
        for (const DecodePass& p : t.passList)
            figures += QStringLiteral(" T %1: %2 tokens, ratio %3%4;")
                           .arg(p.temperature)
                           .arg(p.tokens)
                           .arg(p.compressionRatio)
                           .arg(p.loopEnded ? QStringLiteral(", loop ended") : QString());
        QVERIFY(t.passList.size() > 1);
        // The first pass has to be stopped by the loop check itself, early and with a ratio over
        // the limit. Reaching fewer than 64 tokens by a normal end would not set loopEnded and
        // would fail here.
        QVERIFY2(t.passList[0].loopEnded && t.passList[0].tokens < 64 && t.passList[0].compressionRatio > 2.4,
                 qPrintable(figures));
        // Later passes may loop too, but then they must be cut as early as the first. A pass that
        // does not loop may be of any length.
        for (const DecodePass& p : t.passList)
            QVERIFY2(p.compressionRatio <= 2.4 || p.tokens < 64,
                     qPrintable(QStringLiteral("a loop ran on:") + figures));
        QVERIFY2(r.compressionRatio <= 2.4 && !r.tokens.empty(), qPrintable(figures));
    }

    // Lecture terms favoured in the beam search: flite sentences whose rare word tiny misspells on its
    // own come out with the word as written, and a sentence without any of the terms keeps exactly
    // the reference's ids.
    void lectureTerms_data() {
        QTest::addColumn<QString>("recording");
        QTest::addColumn<QString>("plain");  // a word of the decode without the terms
        QTest::addColumn<QString>("biased"); // the term it becomes with them
        QTest::newRow("mitochondria") << QStringLiteral("en_mitochondria_flite.wav") << QStringLiteral(" Mito")
                                      << QStringLiteral(" Mitochondria");
        QTest::newRow("enzymes") << QStringLiteral("en_enzymes_flite.wav") << QStringLiteral("Anzimes")
                                 << QStringLiteral(" Enzymes");
        QTest::newRow("no term") << QStringLiteral("en_flite.wav") << QString() << QString();
    }
    void lectureTerms() {
        QFETCH(QString, recording);
        QFETCH(QString, plain);
        QFETCH(QString, biased);
        std::string error;
        // The tokenizer is loaded separately because the test needs both directions: encoding the
        // terms for the decoder and turning the resulting ids back into text.
        const std::optional<WhisperTokenizer> tok = WhisperTokenizer::load(folder_.toStdString(), &error);
        QVERIFY2(tok, error.c_str());
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        QVERIFY(!pcm.empty());
        DecodeOptions o;
        o.beamSize = 5;
        // Decoded before any term is added, with the same five beams, so the terms and their
        // weight are the sole difference between the two runs.
        const DecodeResult without = model_->transcribe(std::span<const int16_t>(pcm), "en", {}, o);
        // As a caller gives them: inside a sentence and, capitalised, at its start.
        for (const char* term : {"mitochondria", "Mitochondria", "enzymes", "Enzymes", "chloroplast", "ribosomes",
                                 "prophase", "meiosis", "Meiosis", "cytokinesis"})
            o.biasTerms.push_back(tok->encode(std::string(" ") + term));
        // The terms were encoded with a leading space because Whisper's vocabulary has separate
        // tokens for a word that follows a space; without it the ids would not match those the
        // decoder produces in running text.
        o.biasWeight = 1.5;
        const DecodeResult with = model_->transcribe(std::span<const int16_t>(pcm), "en", {}, o);
        const QString textWithout = QString::fromStdString(tok->decode(without.tokens));
        const QString textWith = QString::fromStdString(tok->decode(with.tokens));
        // An empty plain word marks the row without terms. There both runs must equal the
        // reference, which shows that the bonus does not disturb a sentence it has no business in.
        if (plain.isEmpty()) {
            const std::vector<int> want = ids(reference_.value(recording).toObject().value(QStringLiteral("beam5")));
            QVERIFY2(with.tokens == want && without.tokens == want,
                     qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(with.tokens), idsText(want))));
            return;
        }
        // Both halves are needed: " Mito" is also the beginning of " Mitochondria", so finding it
        // alone would not show that the word was misspelt without the terms.
        QVERIFY2(textWithout.contains(plain) && !textWithout.contains(biased), qPrintable(textWithout));
        QVERIFY2(textWith.contains(biased), qPrintable(textWith));
        // The reported probability stays the model's own, not the bonus's.
        QVERIFY(with.avgLogProb < 0);
    }

    // The encoder fed only the clip and a margin says the same words as over the whole window (on
    // English; tiny's Russian and Chinese on synthetic voices are too unsure to stay put).
    void shortClipEncoder_data() {
        QTest::addColumn<QString>("recording");
        QTest::newRow("en") << QStringLiteral("en_flite.wav");
    }
    void shortClipEncoder() {
        QFETCH(QString, recording);
        const QJsonObject ref = reference_.value(recording).toObject();
        const std::vector<int16_t> pcm = readWav(fixture(recording));
        DecodeOptions o = greedy();
        // Compared with the greedy ids of the full window, so the shorter input may change the
        // encoder's numbers but not one token.
        o.shortClipEncoder = true;
        const DecodeResult r = model_->transcribe(
            std::span<const int16_t>(pcm), ref.value(QStringLiteral("language")).toString().toStdString(), {}, o);
        const std::vector<int> want = ids(ref.value(QStringLiteral("greedy")));
        QVERIFY2(r.tokens == want,
                 qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(r.tokens), idsText(want))));
    }

    void silenceGivesNoText_data() {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("seconds");
        QTest::newRow("digital silence, 5 s") << 0.0 << 5.0;
        QTest::newRow("quiet noise, 4 s") << 0.002 << 4.0;
        QTest::newRow("quiet noise, 30 s") << 0.001 << 30.0;
    }
    void silenceGivesNoText() {
        QFETCH(double, amplitude);
        QFETCH(double, seconds);
        // A fixed seed repeats the same noise from run to run, so a failure can be reproduced.
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, static_cast<float>(amplitude));
        // At 16000 samples per second, 5 s is 80000 samples and 30 s is 480000, which fills
        // Whisper's window completely. The rows thus cover both padded and unpadded input.
        std::vector<float> audio(static_cast<size_t>(seconds * 16000));
        for (float& x : audio)
            x = amplitude > 0 ? noise(rng) : 0.0f;
        // The default options keep the fallback on, so silence must also not be turned into words
        // by a retry at a higher temperature.
        const DecodeResult r = model_->transcribe(std::span<const float>(audio), "en", {}, DecodeOptions{});
        QVERIFY2(r.tokens.empty(), qPrintable(QStringLiteral("tokens %1, no-speech probability %2, log-probability %3")
                                                  .arg(idsText(r.tokens))
                                                  .arg(r.noSpeechProb)
                                                  .arg(r.avgLogProb)));
        QVERIFY(r.noSpeech);
        QVERIFY(r.noSpeechProb > 0.6);
    }

    // Decodes on one model from several threads give what one decode alone gives.
    void concurrentDecodesShareTheModel() {
        const QStringList recs = reference_.keys();
        // One slot per recording, sized before the first thread starts. Each thread writes to its
        // own element and the vector does not grow, so no lock is needed.
        std::vector<std::vector<int>> got(recs.size());
        std::vector<std::thread> threads;
        for (qsizetype i = 0; i < recs.size(); ++i)
            threads.emplace_back([&, i] {
                // The threads just store their tokens; the checks wait for the main thread, since
                // QVERIFY2 returns from the function it stands in and would here leave nothing but
                // the lambda.
                const QJsonObject ref = reference_.value(recs[i]).toObject();
                const std::vector<int16_t> pcm = readWav(fixture(recs[i]));
                got[i] = model_
                             ->transcribe(std::span<const int16_t>(pcm),
                                          ref.value(QStringLiteral("language")).toString().toStdString(), {}, greedy())
                             .tokens;
            });
        // All threads are joined before the first check. A failing check returns early, and
        // destroying a thread that is still joinable would end the program.
        for (auto& t : threads)
            t.join();
        for (qsizetype i = 0; i < recs.size(); ++i)
            QVERIFY2(got[i] == ids(reference_.value(recs[i]).toObject().value(QStringLiteral("greedy"))),
                     qPrintable(recs[i]));
    }

    void abortStopsTheDecode() {
        const std::vector<int16_t> pcm = readWav(fixture(QStringLiteral("en_flite.wav")));
        // Already raised when the decode begins, so the result has to be marked as aborted and
        // hold no tokens.
        std::atomic<bool> stop{true};
        DecodeOptions o;
        o.abort = &stop;
        const DecodeResult r = model_->transcribe(std::span<const int16_t>(pcm), "en", {}, o);
        QVERIFY(r.aborted);
        QVERIFY(r.tokens.empty());
        // Raised while the decode runs (here from the first pass's text callback, as another thread
        // would): the temperature passes that tiny's Chinese would go on to are not run.
        const std::vector<int16_t> zh = readWav(fixture(QStringLiteral("zh_espeak.wav")));
        std::atomic<bool> later{false};
        DecodeOptions mid;
        mid.beamSize = 1;
        mid.abort = &later;
        mid.detokenize = [&](const std::vector<int>&) {
            later = true;
            return std::string("x");
        };
        DecodeTimings t;
        const DecodeResult cut = model_->transcribe(std::span<const int16_t>(zh), "zh", {}, mid, &t);
        QVERIFY(cut.aborted);
        // One pass means the flag was noticed before the next temperature was started.
        QCOMPARE(t.passes, 1);
        // Lowers the flag and drops the callback that raises it, then decodes again to confirm the
        // premise: the recording does need more than one pass when left alone. Otherwise a count
        // of one above would say nothing about aborting.
        later = false;
        mid.detokenize = nullptr;
        model_->transcribe(std::span<const int16_t>(zh), "zh", {}, mid, &t);
        QVERIFY2(t.passes > 1, "the Chinese recording no longer falls back; pick one that does");
    }

    // A previous-text prompt longer than the decoder's half is cut to its newest tokens, not refused.
    void longPromptKeepsTheNewest() {
        const QJsonObject ref = reference_.value(QStringLiteral("en_flite.wav")).toObject();
        const std::vector<int16_t> pcm = readWav(fixture(QStringLiteral("en_flite.wav")));
        // 400 filler tokens followed by the real sentence, well over the 224 that half of
        // Whisper's 448 decoder positions can hold. The sentence comes last, so it is the part
        // that remains after the cut.
        std::vector<int> prompt(400, 262); // " the"
        const std::vector<int> sentence = ids(ref.value(QStringLiteral("greedy")));
        prompt.insert(prompt.end(), sentence.begin(), sentence.end());
        const DecodeResult r = model_->transcribe(std::span<const int16_t>(pcm), "en", prompt, greedy());
        QVERIFY(!r.tokens.empty());
        // A decode that was drawn into repeating the filler would run far longer than this short
        // sentence.
        QVERIFY(r.tokens.size() < 60);
        // 70000 lies beyond the vocabulary of 51865. Such a prompt token must be refused rather
        // than used as an index into the embedding table.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 model_->transcribe(std::span<const int16_t>(pcm), "en", {70000}, greedy()));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 model_->transcribe(std::span<const int16_t>(pcm), "xx", {}, greedy()));
    }

    // The same weights stored as F16 (as converted checkpoints are) say the same words.
    void halfPrecisionFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* f : {"config.json", "generation_config.json"})
            QVERIFY(QFile::copy(folder_ + QLatin1Char('/') + QLatin1String(f), dir.filePath(QLatin1String(f))));
        QFile in(folder_ + QStringLiteral("/model.safetensors"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray whole = in.readAll();
        uint64_t headerLen;
        // A safetensors file is an 8-byte little-endian header length, a JSON header of that
        // length, then the raw tensor data. Copying the length straight into an integer relies on
        // a little-endian machine.
        std::memcpy(&headerLen, whole.constData(), 8);
        QJsonObject header = QJsonDocument::fromJson(whole.mid(8, static_cast<qsizetype>(headerLen))).object();
        const char* data = whole.constData() + 8 + headerLen;
        // Each 4-byte value becomes 2 bytes, so the data section halves. It is left uninitialised
        // because the loop below fills it tensor by tensor, and the format allows no gaps between
        // tensors.
        QByteArray halves((whole.size() - 8 - static_cast<qsizetype>(headerLen)) / 2, Qt::Uninitialized);
        for (const QString& name : header.keys()) {
            // This entry holds free text about the file, not a tensor, and has no dtype or offsets
            // to convert.
            if (name == QStringLiteral("__metadata__"))
                continue;
            QJsonObject t = header.value(name).toObject();
            // The loop reads 4 bytes per value, so a model already stored in another type has to
            // stop the test here.
            QCOMPARE(t.value(QStringLiteral("dtype")).toString(), QStringLiteral("F32"));
            const QJsonArray o = t.value(QStringLiteral("data_offsets")).toArray();
            const qint64 begin = o[0].toInteger(), end = o[1].toInteger();
            // Offsets count from the start of the data section, not of the file. A value at byte 8
            // goes to byte 4, and a tensor at 8 to 16 is recorded as 4 to 8, so the order and the
            // absence of gaps carry over.
            for (qint64 i = begin; i < end; i += 4) {
                float f;
                std::memcpy(&f, data + i, 4);
                const uint16_t h = toHalf(f);
                std::memcpy(halves.data() + i / 2, &h, 2);
            }
            t.insert(QStringLiteral("dtype"), QStringLiteral("F16"));
            t.insert(QStringLiteral("data_offsets"), QJsonArray{begin / 2, end / 2});
            // Qt's JSON values are copies, so the changed entry must be put back. The loop runs
            // over a separate list of keys and is not disturbed by it.
            header.insert(name, t);
        }
        QByteArray h = QJsonDocument(header).toJson(QJsonDocument::Compact);
        // Pads the header with spaces, which JSON permits after the object, so that the data
        // begins at a multiple of 8: a header of 1001 bytes grows to 1008. The length written
        // below includes the padding.
        while (h.size() % 8)
            h.append(' ');
        const uint64_t n = static_cast<uint64_t>(h.size());
        QFile f(dir.filePath(QStringLiteral("model.safetensors")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(reinterpret_cast<const char*>(&n), 8) + h + halves);
        // Closing writes out what is still buffered; the load that follows opens the file anew and
        // would otherwise see it cut short.
        f.close();
        const auto half = WhisperModel::load(dir.path().toStdString());
        const std::vector<int16_t> pcm = readWav(fixture(QStringLiteral("en_flite.wav")));
        const DecodeResult r = half->transcribe(std::span<const int16_t>(pcm), "en", {}, greedy());
        const std::vector<int> want =
            ids(reference_.value(QStringLiteral("en_flite.wav")).toObject().value(QStringLiteral("greedy")));
        QVERIFY2(r.tokens == want,
                 qPrintable(QStringLiteral("got %1, the reference %2").arg(idsText(r.tokens), idsText(want))));
    }

    // The second column is a fragment of the expected error, so a file refused for some other
    // reason than the damage done to it does not pass.
    void damagedModelIsRefused_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("message");
        QTest::newRow("truncated file") << "truncate"
                                        << "lies outside the file";
        QTest::newRow("shorter than its header length") << "tiny"
                                                        << "not a safetensors file";
        QTest::newRow("header length beyond the file") << "headerlen"
                                                       << "does not fit the file";
        QTest::newRow("header not JSON") << "garbage"
                                         << "not a JSON object";
        QTest::newRow("offset past the end") << "offset"
                                             << "lies outside the file";
        QTest::newRow("size that does not match the shape") << "size"
                                                            << "should take";
        QTest::newRow("missing tensor") << "missing"
                                        << "\"model.decoder.layer_norm.weight\" is missing";
        QTest::newRow("wrong shape") << "shape"
                                     << "has the shape [384, 1536], the configuration calls for [1536, 384]";
        QTest::newRow("unknown dtype") << "dtype"
                                       << "unsupported dtype";
        QTest::newRow("overlapping tensors") << "overlap"
                                             << "overlap";
        QTest::newRow("config without d_model") << "config"
                                                << "\"d_model\" is missing";
    }
    void damagedModelIsRefused() {
        QFETCH(QString, damage);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* f : {"config.json", "generation_config.json"})
            QVERIFY(QFile::copy(folder_ + QLatin1Char('/') + QLatin1String(f), dir.filePath(QLatin1String(f))));
        QFile in(folder_ + QStringLiteral("/model.safetensors"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray whole = in.readAll();
        uint64_t headerLen;
        std::memcpy(&headerLen, whole.constData(), 8);
        QJsonObject header = QJsonDocument::fromJson(whole.mid(8, static_cast<qsizetype>(headerLen))).object();
        const QByteArray data = whole.mid(static_cast<qsizetype>(8 + headerLen));
        // Changes one field of one tensor's header entry and puts the entry back, since the object
        // taken out is a copy. The tensor data is left alone.
        const auto edit = [&](const char* name, const char* key, const QJsonValue& value) {
            QJsonObject t = header.value(QLatin1String(name)).toObject();
            t.insert(QLatin1String(key), value);
            header.insert(QLatin1String(name), t);
        };
        const auto offsets = [&](const char* name) {
            return header.value(QLatin1String(name)).toObject().value(QStringLiteral("data_offsets")).toArray();
        };
        QByteArray out;
        // True for damage done to the parsed header, which is then written out again with a
        // matching length. The cases that prepare the bytes themselves turn it off.
        bool rebuild = true;
        if (damage == QStringLiteral("truncate")) {
            // The header stays whole and still describes the full data, so the tensor stored last
            // now reaches past the end.
            out = whole.left(whole.size() - 1000);
            rebuild = false;
        } else if (damage == QStringLiteral("tiny")) {
            // Five bytes cannot even hold the 8-byte length field.
            out = whole.left(5);
            rebuild = false;
        } else if (damage == QStringLiteral("headerlen")) {
            out = whole;
            // Claims a header as long as the entire file, which cannot fit because 8 bytes are
            // already taken by the length itself.
            const uint64_t lie = static_cast<uint64_t>(whole.size());
            std::memcpy(out.data(), &lie, 8);
            rebuild = false;
        } else if (damage == QStringLiteral("garbage")) {
            out = whole;
            // Byte 8 is the first of the JSON text; overwriting it spoils the header while its
            // length stays right.
            out[8] = 'x';
            rebuild = false;
        } else if (damage == QStringLiteral("offset")) {
            const QJsonArray o = offsets("model.decoder.layer_norm.bias");
            // The tensor keeps its length and is moved so that half of it lies past the end. With
            // 384 floats, 1536 bytes, it runs from 768 before the end to 768 beyond, so the size
            // still matches the shape and the bounds check alone can object.
            const double len = o[1].toDouble() - o[0].toDouble();
            edit("model.decoder.layer_norm.bias", "data_offsets",
                 QJsonArray{double(data.size()) - len / 2, double(data.size()) + len / 2});
        } else if (damage == QStringLiteral("size")) {
            // 385 floats would take 1540 bytes, but the offsets still span the 1536 of the real
            // 384.
            edit("model.encoder.conv1.bias", "shape", QJsonArray{385});
        } else if (damage == QStringLiteral("missing")) {
            header.remove(QStringLiteral("model.decoder.layer_norm.weight"));
        } else if (damage == QStringLiteral("shape")) {
            // Swapping the two sides keeps the number of elements and so the byte size. Nothing
            // but a comparison with the configuration can notice it.
            edit("model.encoder.layers.0.fc1.weight", "shape", QJsonArray{384, 1536});
        } else if (damage == QStringLiteral("dtype")) {
            // This type also disagrees with the stored size, so the expected message requires the
            // dtype to be judged before the size.
            edit("model.encoder.conv1.bias", "dtype", QStringLiteral("F64"));
        } else if (damage == QStringLiteral("overlap")) {
            // Both tensors have 384 values, so size and bounds remain right and the shared range
            // is the one thing wrong.
            edit("model.decoder.layer_norm.bias", "data_offsets", offsets("model.decoder.layer_norm.weight"));
        } else if (damage == QStringLiteral("config")) {
            QFile cfg(dir.filePath(QStringLiteral("config.json")));
            QVERIFY(cfg.open(QIODevice::ReadOnly));
            QJsonObject c = QJsonDocument::fromJson(cfg.readAll()).object();
            cfg.close();
            c.remove(QStringLiteral("d_model"));
            // Truncated on reopening because the text without the key may be shorter, and remnants
            // of the old file would make it invalid JSON for another reason.
            QVERIFY(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
            cfg.write(QJsonDocument(c).toJson());
            out = whole;
            rebuild = false;
        }
        if (rebuild) {
            QByteArray h = QJsonDocument(header).toJson(QJsonDocument::Compact);
            while (h.size() % 8)
                h.append(' ');
            const uint64_t n = static_cast<uint64_t>(h.size());
            out = QByteArray(reinterpret_cast<const char*>(&n), 8) + h + data;
        }
        QFile f(dir.filePath(QStringLiteral("model.safetensors")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A short write, for instance on a full disk, would damage the file in a way the row did
        // not intend.
        QCOMPARE(f.write(out), out.size());
        f.close();
        try {
            WhisperModel::load(dir.path().toStdString());
            QFAIL("the damaged model was loaded");
        } catch (const ModelError& e) {
            const QString what = QString::fromStdString(e.what());
            const QString file = damage == QStringLiteral("config") ? QStringLiteral("config.json")
                                                                    : QStringLiteral("model.safetensors");
            // The error must name the damaged file with its path: the configuration in the one
            // case, the weights in the others.
            QVERIFY2(what.contains(dir.filePath(file)), qPrintable(what));
            QVERIFY2(what.contains(message), qPrintable(what));
        }
    }
};

// Runs the slots with a core application and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestWhisperModel)
#include "test_whisper_model.moc"
