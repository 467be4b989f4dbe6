// Scores the texts every engine wrote for a manifest's recordings in one way (TranscriptNormaliser.h)
// and prints markdown tables: word error rate per language and voice (character error rate for
// Chinese), one column per engine, and each engine's processor time per recording.
//
//   bench_score --manifest M [--letters-only] [--trn-out DIR] [--title T] NAME=FILE...
//
// The manifest is run.sh's (id|kind|voice|wav|slides|reference[|language]). FILE is an engine's
// texts, "id|processor seconds|text" a line (bench_whisper_manifest --hyp-out, peers.py --hyp-out),
// or sclite's "text (id)" when it ends in .trn. --letters-only scores with the old rule (ASCII
// letters only) for comparison; --trn-out writes the normalised texts for sclite (NAME.trn and
// NAME.ref.trn, the references of the recordings NAME decoded).

#include "TranscriptNormaliser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>
#include <map>
#include <vector>

using namespace lectaro::bench;

namespace {

// One manifest line. The group is the table row the recording counts towards and starts with the
// language, which printTable reads back from its first word.
struct Recording {
    QString id, group, language, reference;
};

// What an engine wrote for one recording. Seconds below zero mean that no time is known, as for a
// .trn file, and the tally then leaves the recording out of the time average.
struct Text {
    QString text;
    double seconds = -1;
};

// An unreadable file and an empty one both give an empty string, so callers must look at ok to
// tell them apart.
QString readAll(const QString& path, bool* ok) {
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? QString::fromUtf8(f.readAll()) : QString();
}

// Engines write Chinese in traditional characters now and then; the references are simplified.
QStringList simplified(const QStringList& texts) {
    const QString opencc = QStandardPaths::findExecutable(QStringLiteral("opencc"));
    // Without opencc the texts go back as they came, and traditional characters then count as
    // errors against simplified references.
    if (opencc.isEmpty() || texts.isEmpty())
        return texts;
    QProcess p;
    p.start(opencc, {QStringLiteral("-c"), QStringLiteral("t2s.json")});
    if (!p.waitForStarted())
        return texts;
    // One text a line, so a text must not hold a line break itself. The caller collapses white
    // space first, which lets line i of the output stand for text i.
    p.write(texts.join(QLatin1Char('\n')).toUtf8() + '\n');
    // opencc reads until its input ends, so the channel has to be closed before waiting for it to
    // finish.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    // With fewer lines than texts the pairing by position would be lost, so the unconverted texts
    // are returned instead.
    if (p.exitCode() != 0 || out.size() < texts.size())
        return texts;
    // The line break after the last text leaves an empty piece when the output is split: three
    // texts give four pieces, cut back to three here.
    out.resize(texts.size());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString manifest, trnOut, title;
    bool lettersOnly = false;
    // Name and file in the order given, which is also the order of the columns. An engine's
    // position here is its index in tallies.
    std::vector<std::pair<QString, QString>> engines;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option given last, without its value, fails this test and the ones below and ends in
        // the usage message.
        if (a == QLatin1String("--manifest") && i + 1 < args.size())
            manifest = args[++i];
        else if (a == QLatin1String("--trn-out") && i + 1 < args.size())
            trnOut = args[++i];
        else if (a == QLatin1String("--title") && i + 1 < args.size())
            title = args[++i];
        else if (a == QLatin1String("--letters-only"))
            lettersOnly = true;
        else if (a.contains(QLatin1Char('=')) && !a.startsWith(QLatin1Char('-')))
            engines.emplace_back(a.section(QLatin1Char('='), 0, 0), a.section(QLatin1Char('='), 1));
        else {
            std::fprintf(stderr, "usage: bench_score --manifest M [--letters-only] [--trn-out DIR] [--title T] "
                                 "NAME=FILE...\n");
            return 2;
        }
    }
    if (manifest.isEmpty() || engines.empty()) {
        std::fprintf(stderr, "bench_score: a manifest and at least one engine's texts are needed\n");
        return 2;
    }
    bool ok = false;
    const QString manifestText = readAll(manifest, &ok);
    if (!ok) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(manifest));
        return 1;
    }
    std::vector<Recording> recordings;
    std::vector<QString> groups; // in the manifest's order
    for (const QString& line : manifestText.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList f = line.split(QLatin1Char('|'));
        // One malformed line ends the run, so no recording drops out of the counts unnoticed.
        if (f.size() < 6) {
            std::fprintf(stderr, "%s: a line without its six fields\n", qPrintable(manifest));
            return 1;
        }
        const QString language = f.size() > 6 && !f[6].isEmpty() ? f[6] : QStringLiteral("en");
        // The voice is left out of the row's name for recorded speech and where it merely repeats
        // the language. Kind "synth" with language "zh" gives "zh synth" for voice "zh", but "zh
        // synth anna" for voice "anna".
        const QString voice =
            f[1] == QLatin1String("recorded") || f[2] == language ? QString() : QLatin1Char(' ') + f[2];
        const QString group = language + QLatin1Char(' ') + f[1] + voice;
        if (std::find(groups.begin(), groups.end(), group) == groups.end())
            groups.push_back(group);
        recordings.push_back({f[0], group, language, f[5]});
    }
    // Reference and engine text both go through this, so they are cut into units by the same rule.
    // The old rule takes no account of the language.
    auto units = [&](const QString& text, const QString& language) {
        return lettersOnly ? lettersOnlyUnits(text) : scoringUnits(text, language);
    };

    // Sums of one engine over one group. Errors and units are added up and divided at the end, so
    // a long recording weighs more than a short one. The timed count is separate from texts
    // because a text may come without a time.
    struct Tally {
        int errors = 0, units = 0, texts = 0, missing = 0;
        double seconds = 0;
        int timed = 0;
    };
    std::vector<std::map<QString, Tally>> tallies(engines.size());
    if (!trnOut.isEmpty())
        QDir().mkpath(trnOut);
    // The first part is greedy, so the id is the last pair of brackets on the line: "a (b) c (r1)"
    // gives the text "a (b) c " and the id "r1".
    static const QRegularExpression trnLine(QStringLiteral("^(.*)\\(([^()]*)\\)\\s*$"));
    for (size_t e = 0; e < engines.size(); ++e) {
        const QString text = readAll(engines[e].second, &ok);
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(engines[e].second));
            return 1;
        }
        // Keyed by recording id; when an id comes twice, the later line replaces the earlier.
        std::map<QString, Text> texts;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.trimmed().isEmpty())
                continue;
            if (engines[e].second.endsWith(QLatin1String(".trn"))) {
                const auto m = trnLine.match(line);
                if (m.hasMatch())
                    texts[m.captured(2)] = {m.captured(1), -1};
                continue;
            }
            // The text may contain the separator itself, so everything from the third field on is
            // joined again: "r1|0.5|a|b" keeps "a|b". Shorter lines are skipped.
            const QStringList f = line.split(QLatin1Char('|'));
            if (f.size() >= 3)
                texts[f[0]] = {f.mid(2).join(QLatin1Char('|')), f[1].toDouble()};
        }
        // Traditional characters to simplified for the Chinese texts, all in one pass.
        QStringList chinese;
        // This loop and the one that writes the texts back must visit the same recordings in the
        // same order, since position alone ties a converted text to its recording.
        for (const Recording& r : recordings)
            if (scoredInCharacters(r.language) && texts.count(r.id))
                chinese << texts[r.id].text.simplified();
        chinese = simplified(chinese);
        qsizetype next = 0;
        for (const Recording& r : recordings)
            if (scoredInCharacters(r.language) && texts.count(r.id))
                texts[r.id].text = chinese[next++];

        // The references too, of the recordings this engine decoded.
        QFile hypTrn(trnOut + QLatin1Char('/') + engines[e].first + QStringLiteral(".trn"));
        QFile refTrn(trnOut + QLatin1Char('/') + engines[e].first + QStringLiteral(".ref.trn"));
        // Without --trn-out neither file is opened, and the isOpen() test further down then skips
        // the writing.
        if (!trnOut.isEmpty() && (!hypTrn.open(QIODevice::WriteOnly) || !refTrn.open(QIODevice::WriteOnly))) {
            std::fprintf(stderr, "cannot write the sclite files to %s\n", qPrintable(trnOut));
            return 1;
        }
        for (const Recording& r : recordings) {
            Tally& t = tallies[e][r.group];
            const QStringList ref = units(r.reference, r.language);
            auto it = texts.find(r.id);
            // A recording without a text adds neither errors nor units. The rate covers the
            // decoded ones, and the cell says how many are missing.
            if (it == texts.end()) {
                ++t.missing;
                continue;
            }
            const QStringList hyp = units(it->second.text, r.language);
            t.errors += editDistance(ref, hyp);
            t.units += static_cast<int>(ref.size());
            ++t.texts;
            if (it->second.seconds >= 0) {
                t.seconds += it->second.seconds;
                ++t.timed;
            }
            // Both files are written together, after the check for a missing text, so they hold
            // the same ids in the same order, as sclite needs to pair them.
            if (hypTrn.isOpen()) {
                const QString id = QStringLiteral(" (") + r.id + QStringLiteral(")\n");
                hypTrn.write((hyp.join(QLatin1Char(' ')) + id).toUtf8());
                refTrn.write((ref.join(QLatin1Char(' ')) + id).toUtf8());
            }
        }
    }

    // Prints one row per group and one column per engine; cell turns a tally into the text of its
    // field, so both tables share the layout.
    auto printTable = [&](const char* what, auto cell) {
        std::printf("\n%s%s\n\n| recordings | n |", title.isEmpty() ? "" : qPrintable(title + QStringLiteral(": ")),
                    what);
        for (const auto& [name, file] : engines)
            std::printf(" %s |", qPrintable(name));
        std::printf("\n|---|---:|");
        for (size_t e = 0; e < engines.size(); ++e)
            std::printf("---:|");
        std::printf("\n");
        for (const QString& g : groups) {
            // Counted from the manifest, so recordings an engine missed are included.
            int n = 0;
            for (const Recording& r : recordings)
                n += r.group == g;
            const QString language = g.section(QLatin1Char(' '), 0, 0);
            const bool chars = scoredInCharacters(language);
            // The old rule knows English only.
            if (lettersOnly && language != QLatin1String("en"))
                continue;
            std::printf("| %s%s | %d |", qPrintable(g), chars && !lettersOnly ? " (CER)" : "", n);
            for (size_t e = 0; e < engines.size(); ++e)
                std::printf(" %s |", qPrintable(cell(tallies[e][g])));
            std::printf("\n");
        }
    };
    printTable(lettersOnly ? "error rate, % (ASCII letters only, numbers as written)"
                           : "error rate, % (numbers read the same way)",
               [](const Tally& t) {
                   if (t.texts == 0)
                       return QStringLiteral("–");
                   // The lower bound of one avoids dividing by zero when the references hold no
                   // units. Five errors in 40 units print as 12.5.
                   QString s = QString::number(100.0 * t.errors / std::max(t.units, 1), 'f', 1);
                   if (t.missing)
                       s += QStringLiteral(" (%1 missing)").arg(t.missing);
                   return s;
               });
    // The times do not depend on the scoring rule, so the run with the old rule leaves them out.
    if (!lettersOnly)
        printTable("processor time per recording, ms (all threads)", [](const Tally& t) {
            // The mean over recordings with a known time: 1.5 s over three of them prints 500.
            return t.timed ? QString::number(1000.0 * t.seconds / t.timed, 'f', 0) : QStringLiteral("–");
        });
    return 0;
}
