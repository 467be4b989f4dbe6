// The Whisper engine on the recordings of a transcription-benchmark manifest (run.sh --manifest-out:
// id|kind|voice|wav|slides|reference[|language]), printed in the form of peers.py so the two sit side
// by side: word error rate per kind of recording (TranscriptNormaliser.h), processor time (all
// threads) and wall time per recording. --hyp-out writes each recording's text and processor time
// for bench_score, which scores every engine alike.
//   taskset -c 0,1 build/bench/transcription/bench_whisper_manifest --manifest M [--model tiny|base|FOLDER]
//       [--beam 5] [--short-clip [--margin S]] [--precision f32|bf16|auto] [--prompt] [--terms] [--bias W]
//       [--hyp-out FILE] [--print] [--passes]
// --prompt puts the slides' rare terms in the previous-text slot, --terms favours their spellings
// during beam search (--bias: the bonus per token). English recordings with slides also count the
// slides' rare terms that were said and how many of them the text has. Only figures are printed; --print adds each
// recording's text, --passes each recording's passes of the temperature fallback (temperature,
// tokens, average log-probability, compression ratio) and the one kept.

#include "LectureTerms.h"
#include "TranscriptNormaliser.h"
#include "WhisperBenchSupport.h"
#include "WhisperEngine.h"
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

using namespace lectaro::whisper;

namespace {

using lectaro::bench::readWav;

double processorSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = app.arguments().mid(1);
    auto value = [&](const QString& flag, const QString& fallback) {
        const qsizetype i = args.indexOf(flag);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const QString manifest = value(QStringLiteral("--manifest"), {});
    const QString modelName = value(QStringLiteral("--model"), QStringLiteral("base"));
    const int beam = value(QStringLiteral("--beam"), QStringLiteral("5")).toInt();
    const double bias = value(QStringLiteral("--bias"), QString::number(DecodeOptions{}.biasWeight)).toDouble();
    const bool shortClip = args.contains(QStringLiteral("--short-clip"));
    const double margin = value(QStringLiteral("--margin"), QStringLiteral("5")).toDouble();
    const auto precision =
        lectaro::whisper::parsePrecision(value(QStringLiteral("--precision"), QStringLiteral("auto")).toStdString());
    if (!precision) {
        std::fprintf(stderr, "--precision is f32, bf16 or auto\n");
        return 2;
    }
    const bool prompt = args.contains(QStringLiteral("--prompt"));
    const bool terms = args.contains(QStringLiteral("--terms"));
    const bool print = args.contains(QStringLiteral("--print"));
    const bool passes = args.contains(QStringLiteral("--passes"));
    const bool bare = args.contains(QStringLiteral("--bare-terms"));
    const QString only = value(QStringLiteral("--only"), {}); // a kind, or an id's start
    const QString hypOut = value(QStringLiteral("--hyp-out"), {});
    if (manifest.isEmpty()) {
        std::fprintf(stderr, "usage: bench_whisper_manifest --manifest FILE [--model NAME|FOLDER] [--beam N] "
                             "[--short-clip [--margin S]] [--precision f32|bf16|auto] [--prompt] [--terms] [--bias W] "
                             "[--only KIND] [--hyp-out FILE] [--print] [--passes]\n");
        return 2;
    }
    QString why;
    const QString folder = lectaro::bench::whisperModelFolder(modelName, &why);
    if (folder.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    std::shared_ptr<const WhisperModel> model;
    std::string error;
    std::optional<WhisperTokenizer> tok = WhisperTokenizer::load(folder.toStdString(), &error);
    try {
        model = WhisperModel::load(folder.toStdString(), *precision);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!tok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    QFile mf(manifest);
    if (!mf.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(manifest));
        return 1;
    }
    struct Row {
        QStringList f;
        std::vector<int16_t> pcm;
    };
    std::vector<Row> rows;
    for (const QString& l : QString::fromUtf8(mf.readAll()).split(QLatin1Char('\n'))) {
        if (l.trimmed().isEmpty() || l.startsWith(QLatin1Char('#')))
            continue;
        const QStringList f = l.split(QLatin1Char('|'));
        if (f.size() < 6)
            continue;
        if (!only.isEmpty() && f[1] != only && !f[0].startsWith(only))
            continue;
        rows.push_back({f, readWav(f[3])});
        if (rows.back().pcm.empty()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(f[3]));
            return 1;
        }
    }
    if (rows.empty())
        return 1;

    std::map<QString, std::pair<std::vector<int>, std::vector<std::vector<int>>>> context; // per slides file
    std::map<QString, QStringList> slideTerms; // per slides file: its rare terms as scored words
    auto contextOf = [&](const QString& slides) -> const auto& {
        auto it = context.find(slides);
        if (it != context.end())
            return it->second;
        QFile sf(slides);
        const QString text = sf.open(QIODevice::ReadOnly) ? QString::fromUtf8(sf.readAll()) : QString();
        const QStringList rare = rareTerms(text);
        for (const QString& t : rare)
            if (const QStringList units = lectaro::bench::scoringUnits(t, QStringLiteral("en")); units.size() == 1)
                slideTerms[slides] << units[0];
        auto& c = context[slides];
        c.first = tok->encode(rare.join(QStringLiteral(", ")).toStdString());
        // With a leading space as inside a sentence, capitalised as at its start, and (on request)
        // without the space as straight after a hyphen or at the very start.
        c.second = termTokens(*tok, rare, bare);
        return c;
    };

    DecodeOptions o;
    o.beamSize = beam;
    o.shortClipEncoder = shortClip;
    o.shortClipMarginSeconds = margin;
    o.detokenize = [&](const std::vector<int>& ids) { return tok->decode(ids); };
    auto languageOf = [](const Row& r) { return r.f.size() > 6 && !r.f[6].isEmpty() ? r.f[6] : QStringLiteral("en"); };
    QFile hyps(hypOut);
    if (!hypOut.isEmpty() && !hyps.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(hypOut));
        return 1;
    }
    // Warm up, as peers.py does.
    model->transcribe(std::span<const int16_t>(rows[0].pcm), languageOf(rows[0]).toStdString(), {}, o);
    std::map<QString, std::pair<int, int>> perKind;
    // The slides' rare terms in what was said, and how many of those the text has.
    int termsSaid = 0, termsHeard = 0;
    double cpu = 0, wall = 0;
    for (const Row& r : rows) {
        std::vector<int> promptIds;
        DecodeOptions ro = o;
        if ((prompt || terms) && !r.f[4].isEmpty()) {
            const auto& c = contextOf(r.f[4]);
            if (prompt)
                promptIds = c.first;
            if (terms) {
                ro.biasTerms = c.second;
                ro.biasWeight = bias;
            }
        }
        const QString language = languageOf(r);
        const double c0 = processorSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        DecodeTimings timings;
        const DecodeResult res =
            model->transcribe(std::span<const int16_t>(r.pcm), language.toStdString(), promptIds, ro, &timings);
        const double seconds = processorSeconds() - c0;
        cpu += seconds;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const QString hyp = QString::fromStdString(tok->decode(res.tokens));
        const QStringList ref = lectaro::bench::scoringUnits(r.f[5], language);
        const int e = lectaro::bench::editDistance(ref, lectaro::bench::scoringUnits(hyp, language));
        if (hyps.isOpen())
            hyps.write(QStringLiteral("%1|%2|%3\n")
                           .arg(r.f[0])
                           .arg(seconds, 0, 'f', 4)
                           .arg(hyp.simplified().remove(QLatin1Char('|')))
                           .toUtf8());
        if (language == QLatin1String("en") && !r.f[4].isEmpty()) {
            contextOf(r.f[4]);
            const QStringList heard = lectaro::bench::scoringUnits(hyp, language);
            for (const QString& term : slideTerms[r.f[4]]) {
                const int said = static_cast<int>(ref.count(term));
                termsSaid += said;
                termsHeard += std::min(said, static_cast<int>(heard.count(term)));
            }
        }
        auto& k = perKind[language == QLatin1String("en") ? r.f[1] : language + QLatin1Char(' ') + r.f[1]];
        k.first += e;
        k.second += static_cast<int>(ref.size());
        if (print)
            std::printf("%s|%d|%s\n", qPrintable(r.f[0]), e, qPrintable(hyp.trimmed()));
        if (passes) {
            std::printf("%s|%.2f s|no speech %.3f%s", qPrintable(r.f[0]), seconds, res.noSpeechProb,
                        res.noSpeech ? " (judged silent)" : "");
            for (const DecodePass& p : timings.passList)
                std::printf("|T %.1f: %d tokens, %.3f, ratio %.2f%s", p.temperature, p.tokens, p.avgLogProb,
                            p.compressionRatio, p.loopEnded ? ", loop ended" : "");
            std::printf("|kept T %.1f\n", res.temperature);
        }
        if (args.contains(QStringLiteral("--tokens"))) {
            for (int t : res.tokens)
                std::printf("[%s]", tok->decode(std::vector<int>{t}).c_str());
            std::printf("\n");
            for (const auto& term : ro.biasTerms) {
                for (int t : term)
                    std::printf("[%s]", tok->decode(std::vector<int>{t}).c_str());
                std::printf(" ");
            }
            std::printf("\n");
        }
    }
    QString rates;
    for (const auto& [kind, en] : perKind)
        rates += QStringLiteral("%1 %2 %  ").arg(kind).arg(100.0 * en.first / std::max(en.second, 1), 0, 'f', 1);
    QString name = QStringLiteral("lectaro ") + QLatin1String(lectaro::whisper::precisionName(*precision));
    if (prompt || terms)
        name += prompt && terms ? QStringLiteral(" +both")
                : prompt        ? QStringLiteral(" +prompt")
                                : QStringLiteral(" +terms");
    if (termsSaid)
        rates += QStringLiteral("slide terms heard %1 of %2 (%3 %)  ")
                     .arg(termsHeard)
                     .arg(termsSaid)
                     .arg(100.0 * termsHeard / termsSaid, 0, 'f', 1);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("%-22s %sprocessor %.0f ms/recording  wall %.0f ms/recording  (%zu recordings)  peak %.0f MiB\n",
                qPrintable(name), qPrintable(rates), 1000 * cpu / rows.size(), 1000 * wall / rows.size(), rows.size(),
                u.ru_maxrss / 1024.0);
    return 0;
}
