// Speed, memory and word error rate of the Whisper engine on recorded speech: encoder time and whole
// decode time per recording, greedy and with five beams, over the full 30-s window and the short-clip
// encoder, then the process's peak memory. Run it on two cores for comparable figures:
//   taskset -c 0,1 build/bench/transcription/bench_whisper [tiny base ...]
// Models come from the hub cache ($HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub).
// Only figures are printed, never the recognised text.

#include "Gemm.h"
#include "WhisperBenchSupport.h"
#include "WhisperEngine.h"
#include "WhisperNetwork.h"
#include "WhisperTokenizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/resource.h>
#include <thread>

using namespace lectaro::whisper;

namespace {

using lectaro::bench::readWav;

// Anything but Latin letters, digits and apostrophes separates words, so "It's 9-fold" gives
// "it's", "9" and "fold". Russian or Chinese text would give no words at all, which is why just
// the English recordings carry a reference.
QStringList words(const QString& text) {
    QString t = text.toLower();
    t.replace(QRegularExpression(QStringLiteral("[^a-z0-9' ]")), QStringLiteral(" "));
    return t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Levenshtein distance over words with two rows kept: prev holds the costs for the first i - 1
// words of a, cur those for the first i. From "the lecture starts" to "a lecture" it is 2, one
// substitution and one deletion.
int editDistance(const QStringList& a, const QStringList& b) {
    std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
    // Reaching the first j words of b from nothing takes j insertions.
    for (qsizetype j = 0; j <= b.size(); ++j)
        prev[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        // The finished row becomes prev, so the result is read from prev after the loop. That also
        // holds when a is empty, where the answer is the length of b.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Numbers the reference transcripts spell out.
QString spellDigits(QString t) {
    // The fixture's reference says "starts at nine"; a decoded "starts at 9" has to be spelled out
    // before the comparison or it would count as an error.
    static const std::map<QString, QString> n = {{QStringLiteral("9"), QStringLiteral("nine")}};
    for (const auto& [d, w] : n)
        t.replace(d, w);
    return t;
}

// The samples are taken as 16 kHz mono: dividing their number by 16000 gives the length in
// seconds. The language is handed to the decoder with them.
struct Recording {
    QString name;
    std::vector<int16_t> pcm;
    std::string language;
    QString reference; // words, or empty when not scored
};

// Linux gives ru_maxrss in KiB. It is the highest value since the process started and does not
// fall when memory is freed, so with several models on the command line a later figure includes
// the peak of the earlier ones.
double peakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Line buffering shows progress as it happens even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList models = app.arguments().mid(1);
    // --precision f32|bf16|auto: how the encoder's weights are held.
    lectaro::whisper::Precision precision = lectaro::whisper::Precision::F32;
    // The option and its value are removed from the list, because what is left is read by position
    // and then as model names. This must come before the --encoder test, which looks at the first
    // entry.
    if (const qsizetype i = models.indexOf(QStringLiteral("--precision")); i >= 0 && i + 1 < models.size()) {
        const auto p = lectaro::whisper::parsePrecision(models[i + 1].toStdString());
        if (!p) {
            std::fprintf(stderr, "--precision is f32, bf16 or auto\n");
            return 2;
        }
        precision = *p;
        models.remove(i, 2);
    }
    // --encoder MODEL [RUNS]: the 30-s encoder alone, best and median of RUNS.
    if (models.size() >= 2 && models[0] == QStringLiteral("--encoder")) {
        QString why;
        const QString folder = lectaro::bench::whisperModelFolder(models[1], &why);
        if (folder.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        const auto model = WhisperModel::load(folder.toStdString(), precision);
        // Five runs unless a number follows the model's name.
        const int runs = models.size() > 2 ? models[2].toInt() : 5;
        const int nMels = model->config().numMelBins;
        // A constant spectrogram stands in for speech, so this mode needs no recording. Its 3000
        // frames per mel band fill the 30-s window.
        std::vector<float> mel(static_cast<size_t>(nMels) * 3000, -0.5f);
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::vector<float> enc = model->network().encode(mel.data(), 3000, 3000);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // After sorting, the first time is the best and the middle one the median. Five runs take
        // index 2; an even number takes the upper of the two middle times.
        std::sort(times.begin(), times.end());
        std::printf("%s %s encoder of whisper-%s, 30 s: best %.3f s, median %.3f s over %d runs\n", gemmBackend(),
                    precisionName(precision), qPrintable(models[1]), times.front(), times[times.size() / 2], runs);
        return 0;
    }
    // --quick: greedy and five beams over the whole window only; --margin S: the short clip's padding.
    const bool quick = models.removeAll(QStringLiteral("--quick")) > 0;
    // Starts from the engine's own default, so without --margin the figures describe the setting
    // the engine uses by itself.
    double margin = DecodeOptions{}.shortClipMarginSeconds;
    if (const qsizetype i = models.indexOf(QStringLiteral("--margin")); i >= 0 && i + 1 < models.size()) {
        margin = models[i + 1].toDouble();
        models.remove(i, 2);
    }
    // The options have been taken out by now, so an empty list means that no model was named.
    if (models.isEmpty())
        models = {QStringLiteral("tiny"), QStringLiteral("base")};

    std::vector<Recording> recs;
    const QString libri = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
    QFile tr(libri + QStringLiteral("transcription"));
    // These recordings are optional: if the transcription file cannot be opened, the run goes on
    // with the fixtures alone.
    if (tr.open(QIODevice::ReadOnly)) {
        // A line such as "<s> some words </s> (name)" gives the reference first and then the name
        // of the wav file beside it.
        const QRegularExpression line(QStringLiteral("<s> (.*) </s> \\((.*)\\)"));
        for (const QString& l : QString::fromUtf8(tr.readAll()).split(QLatin1Char('\n'))) {
            const auto m = line.match(l);
            if (m.hasMatch())
                recs.push_back(
                    {m.captured(2), readWav(libri + m.captured(2) + QStringLiteral(".wav")), "en", m.captured(1)});
        }
    }
    // The environment variable, when set, takes precedence over the source folder compiled in, so
    // the program can find the fixtures of a tree elsewhere.
    const QString fixtures =
        QString::fromLocal8Bit(qgetenv("LECTARO_SOURCE_DIR").isEmpty() ? QByteArray(LECTARO_SOURCE_DIR)
                                                                       : qgetenv("LECTARO_SOURCE_DIR")) +
        QStringLiteral("/service/tests/whisper/fixtures/");
    recs.push_back({QStringLiteral("en_flite"), readWav(fixtures + QStringLiteral("en_flite.wav")), "en",
                    QStringLiteral("the lecture starts at nine in the morning please bring your notes")});
    // No reference for these two: they are timed and their token ids compared between the windows,
    // but they stay out of the word error rate.
    recs.push_back({QStringLiteral("ru_espeak"), readWav(fixtures + QStringLiteral("ru_espeak.wav")), "ru", {}});
    recs.push_back({QStringLiteral("zh_espeak"), readWav(fixtures + QStringLiteral("zh_espeak.wav")), "zh", {}});
    // Length of the whole set, the divisor of the real-time factor in each mode's summary.
    double audioSeconds = 0;
    for (const Recording& r : recs)
        audioSeconds += r.pcm.size() / 16000.0;

    std::printf("BLAS: %s, hardware threads seen: %u, %zu recordings, %.1f s of audio\n", gemmBackend(),
                std::thread::hardware_concurrency(), recs.size(), audioSeconds);
    for (const QString& m : models) {
        QString why;
        const QString folder = lectaro::bench::whisperModelFolder(m, &why);
        if (folder.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        std::shared_ptr<const WhisperModel> model;
        // Loading reports failure by throwing, unlike the tokenizer below, which returns nothing
        // and fills in the error text.
        try {
            model = WhisperModel::load(folder.toStdString(), precision);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        std::string error;
        const std::optional<WhisperTokenizer> tokenizer = WhisperTokenizer::load(folder.toStdString(), &error);
        if (!tokenizer) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // Holds the tokenizer by reference, so the tokenizer must outlive the decodes that use
        // this; both last until the end of the model's turn.
        const auto detok = [&tokenizer](const std::vector<int>& ids) { return tokenizer->decode(ids); };
        std::printf("\n== whisper-%s (peak memory after loading: %.0f MiB)\n", qPrintable(m), peakMiB());
        struct Mode {
            const char* name;
            int beams;
            bool shortClip;
        };
        // The full window's ids per recording and beam size, to say whether the short clip's agree.
        std::map<std::pair<QString, int>, std::vector<int>> fullIds;
        // The order matters: a full-window mode has to run before the short-clip mode with the
        // same number of beams, because it stores the ids that the latter is compared with.
        for (const Mode mode : {Mode{"greedy", 1, false}, Mode{"greedy, short clip", 1, true}, Mode{"beam 5", 5, false},
                                Mode{"beam 5, short clip", 5, true}}) {
            if (quick && mode.shortClip)
                continue;
            DecodeOptions o;
            o.shortClipMarginSeconds = margin;
            o.beamSize = mode.beams;
            o.shortClipEncoder = mode.shortClip;
            o.detokenize = detok;
            double enc = 0, total = 0;
            int errors = 0, refWords = 0, fallbacks = 0, identical = 0;
            std::printf("-- %s (short clip margin %.1f s)\n%-44s %8s %8s %8s %6s %6s %5s\n", mode.name, margin,
                        "recording", "audio s", "enc s", "total s", "nospch", "WER%", "same");
            for (const Recording& r : recs) {
                DecodeTimings t;
                const DecodeResult res = model->transcribe(std::span<const int16_t>(r.pcm), r.language, {}, o, &t);
                enc += t.encoderSeconds;
                // Spectrogram, encoder and decoder together. Loading the model is not part of it.
                const double all = t.melSeconds + t.encoderSeconds + t.decoderSeconds;
                total += all;
                fallbacks += res.fellBack ? 1 : 0;
                QString wer = QStringLiteral("-");
                if (!r.reference.isEmpty()) {
                    const QStringList ref = words(r.reference);
                    const QStringList hyp = words(spellDigits(QString::fromStdString(detok(res.tokens))));
                    const int e = editDistance(ref, hyp);
                    // Errors and words are summed over the recordings for the summary line. One
                    // error in 10 words and none in 30 give 2.5% there, not the 5% that averaging
                    // the two rates would.
                    errors += e;
                    refWords += static_cast<int>(ref.size());
                    wer = QString::number(100.0 * e / ref.size(), 'f', 1);
                }
                const char* same = "";
                if (!mode.shortClip) {
                    fullIds[{r.name, mode.beams}] = res.tokens;
                } else {
                    // Token ids are compared, not the text, so a different split into tokens
                    // counts as a difference even where the words read the same.
                    same = fullIds[{r.name, mode.beams}] == res.tokens ? "yes" : "no";
                    identical += fullIds[{r.name, mode.beams}] == res.tokens ? 1 : 0;
                }
                std::printf("%-44s %8.2f %8.3f %8.3f %6.3f %6s %5s\n", qPrintable(r.name), r.pcm.size() / 16000.0,
                            t.encoderSeconds, all, res.noSpeechProb, qPrintable(wer), same);
            }
            // A real-time factor below one is faster than the speech lasts: 20 s of work on 80 s
            // of audio gives 0.250. The error rate falls back to zero when no reference words were
            // scored.
            std::printf(
                "   sum: encoder %.2f s, total %.2f s (real-time factor %.3f), English WER %.1f%% of %d words, "
                "%d fell back%s\n",
                enc, total, total / audioSeconds, refWords ? 100.0 * errors / refWords : 0.0, refWords, fallbacks,
                mode.shortClip
                    ? qPrintable(
                          QStringLiteral(", %1 of %2 the same ids as the full window").arg(identical).arg(recs.size()))
                    : "");
        }
        std::printf("peak memory with whisper-%s: %.0f MiB\n", qPrintable(m), peakMiB());
    }
    return 0;
}
