// Decodes every recording of a manifest with lectaro-service's offline engine, once with the
// general model and once with the recording's lecture text, on one decoder (one core), and prints
// word error rates per voice kind and per voice, the real-time factor and the cost of building a
// lecture's model. Writes sclite "trn" files (ref.trn, general.trn, context.trn; normalised) to
// --out, and the texts as decoded with their processor time for bench_score (general.txt,
// context.txt: id|seconds|text).
//
//   bench_transcription --manifest FILE --out DIR [--weight W] [--smoothing ad|wb|kn] [--discount D]
//                       [--unigram-boost K] [--mean-prior FRAMES] [--set NAME VALUE]...
//                       [--general-only | --context-only] [--build-text FILE]
//
// Manifest lines: id|kind|voice|wav file|context file|reference[|language]; the English ones are
// decoded, and references and texts compared in the benchmark's one normalisation
// (TranscriptNormaliser.h), as every engine's are.

#include "TranscriptNormaliser.h"
#include "speech/WavCheck.h"
#include "speech/sphinx/LectureModel.h"
#include "speech/sphinx/SphinxRecognizer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using lectaro::svc::SphinxRecognizer;

namespace {

struct Item {
    std::string id, kind, voice, wav, context, reference;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (const QString& w : lectaro::bench::scoringUnits(QString::fromStdString(text), QStringLiteral("en")))
        out.push_back(w.toStdString());
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Substitutions + deletions + insertions of the best alignment (Levenshtein over words).
int errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<int> row(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j)
        row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= hyp.size(); ++j) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[hyp.size()];
}

struct Tally {
    int errors = 0;
    int words = 0;
    double audioSeconds = 0;
    double decodeSeconds = 0;
    void add(int e, int w, double audio, double decode) {
        errors += e;
        words += w;
        audioSeconds += audio;
        decodeSeconds += decode;
    }
    double wer() const { return words ? 100.0 * errors / words : 0; }
    double rtf() const { return audioSeconds > 0 ? decodeSeconds / audioSeconds : 0; }
};

// Processor time of this thread: the decoder runs on it, so the figures are those of one core
// whatever else the machine is doing.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    std::string manifest, out = ".";
    SphinxRecognizer::Options options;
    options.decoders = 1;
    options.settings = SphinxRecognizer::defaultSettings();
    bool generalOnly = false;
    bool contextOnly = false;
    std::string buildText;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--manifest" && i + 1 < argc) {
            manifest = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--weight" && i + 1 < argc) {
            options.lectureWeight = std::atof(argv[++i]);
        } else if (arg == "--smoothing" && i + 1 < argc) {
            const std::string method = argv[++i];
            using lectaro::svc::Smoothing;
            options.lectureModel.smoothing = method == "wb"   ? Smoothing::WittenBell
                                             : method == "kn" ? Smoothing::KneserNey
                                                              : Smoothing::AbsoluteDiscounting;
        } else if (arg == "--unigram-boost" && i + 1 < argc) {
            options.lectureModel.unigramBoost = std::atof(argv[++i]);
        } else if (arg == "--discount" && i + 1 < argc) {
            options.lectureModel.discount = std::atof(argv[++i]);
        } else if (arg == "--set" && i + 2 < argc) {
            const std::string name = argv[++i];
            const std::string value = argv[++i];
            auto it = std::find_if(options.settings.begin(), options.settings.end(),
                                   [&name](const auto& s) { return s.first == name; });
            if (it != options.settings.end())
                it->second = value;
            else
                options.settings.emplace_back(name, value);
        } else if (arg == "--mean-prior" && i + 1 < argc) {
            options.meanPriorFrames = std::atoi(argv[++i]);
        } else if (arg == "--general-only") {
            generalOnly = true;
        } else if (arg == "--context-only") {
            contextOnly = true;
        } else if (arg == "--build-text" && i + 1 < argc) {
            buildText = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s --manifest FILE --out DIR [--weight W] [--smoothing ad|wb|kn] [--discount D] "
                         "[--unigram-boost K] [--mean-prior FRAMES] [--set NAME VALUE]... "
                         "[--general-only | --context-only] [--build-text FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    std::vector<Item> items;
    {
        std::ifstream in(manifest);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string part; std::getline(fields, part, '|');)
                f.push_back(part);
            if (f.size() == 6 || (f.size() == 7 && (f[6].empty() || f[6] == "en")))
                items.push_back(Item{f[0], f[1], f[2], f[3], f[4], f[5]});
        }
    }
    if (items.empty()) {
        std::fprintf(stderr, "no recordings in the manifest %s\n", manifest.c_str());
        return 1;
    }
    std::filesystem::create_directories(out);
    SphinxRecognizer recognizer("/usr/share/pocketsphinx/model/en-us", options);
    std::string error;
    if (!recognizer.preload(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::ofstream refTrn(out + "/ref.trn"), generalTrn(out + "/general.trn"), contextTrn(out + "/context.trn");
    std::ofstream plainTexts(out + "/general.txt"), biasedTexts(out + "/context.txt");
    std::map<std::string, Tally> general, context;   // by "kind" and "kind/voice"
    std::map<std::string, std::string> contextTexts; // file -> text
    std::vector<double> firstBuildMs, grownMs;
    for (const Item& item : items) {
        const std::string wav = readFile(item.wav);
        const auto check = lectaro::svc::checkWav(wav);
        if (!check.ok) {
            std::fprintf(stderr, "%s: %s\n", item.wav.c_str(), check.error.c_str());
            return 1;
        }
        const double audio = static_cast<double>(check.sampleCount) / 16000.0;
        const char* pcm = wav.data() + check.dataOffset;
        const auto ref = words(item.reference);
        refTrn << joined(ref) << " (" << item.id << ")\n";

        double start = cpuSeconds();
        const auto plain = contextOnly ? SphinxRecognizer::Result{} : recognizer.recognize(pcm, check.sampleCount);
        const double plainSeconds = cpuSeconds() - start;
        generalTrn << joined(words(plain.text)) << " (" << item.id << ")\n";
        plainTexts << item.id << '|' << plainSeconds << '|' << plain.text << '\n';
        const int plainErrors = errors(ref, words(plain.text));
        for (const std::string& key : {item.kind, item.kind + "/" + item.voice})
            general[key].add(plainErrors, static_cast<int>(ref.size()), audio, plainSeconds);
        if (generalOnly) {
            std::printf("%-28s %s\n  general: %s\n", item.id.c_str(), item.reference.c_str(), plain.text.c_str());
            continue;
        }
        auto& text = contextTexts[item.context];
        if (text.empty()) {
            text = readFile(item.context);
            // What the first chunk of a new lecture costs more than the next: half a second of
            // quiet with the new text, then again with the model kept.
            const std::string quiet(16000, '\0');
            const double first = cpuSeconds();
            recognizer.recognize(quiet.data(), 8000, text);
            const double second = cpuSeconds();
            recognizer.recognize(quiet.data(), 8000, text);
            firstBuildMs.push_back(1000 * ((second - first) - (cpuSeconds() - second)));
            // The same lecture a moment later: its text has grown by a line of transcript in words
            // it already had (what was said is what the recognizer heard).
            const std::string grown = text + "\nthe " + lectaro::svc::lectureText(text).vocabulary.back() + "\n";
            const double third = cpuSeconds();
            recognizer.recognize(quiet.data(), 8000, grown);
            const double fourth = cpuSeconds();
            recognizer.recognize(quiet.data(), 8000, grown);
            grownMs.push_back(1000 * ((fourth - third) - (cpuSeconds() - fourth)));
        }
        start = cpuSeconds();
        const auto biased = recognizer.recognize(pcm, check.sampleCount, text);
        const double biasedSeconds = cpuSeconds() - start;
        contextTrn << joined(words(biased.text)) << " (" << item.id << ")\n";
        biasedTexts << item.id << '|' << biasedSeconds << '|' << biased.text << '\n';
        const int biasedErrors = errors(ref, words(biased.text));
        for (const std::string& key : {item.kind, item.kind + "/" + item.voice})
            context[key].add(biasedErrors, static_cast<int>(ref.size()), audio, biasedSeconds);
        std::printf("%-28s %s\n  general: %s\n  context: %s\n", item.id.c_str(), item.reference.c_str(),
                    plain.text.c_str(), biased.text.c_str());
        std::fflush(stdout);
    }
    std::printf("\n%-24s %10s %10s %8s %8s %7s\n", "voices", "WER plain", "WER ctx", "RTF", "RTF ctx", "words");
    for (const auto& [key, tally] : general) {
        const Tally& biased = context[key];
        std::printf("%-24s %9.1f%% %9.1f%% %8.3f %8.3f %7d\n", key.c_str(), tally.wer(), generalOnly ? 0 : biased.wer(),
                    tally.rtf(), generalOnly ? 0 : biased.rtf(), tally.words);
    }
    if (!firstBuildMs.empty()) {
        std::sort(firstBuildMs.begin(), firstBuildMs.end());
        std::printf("first chunk of a new lecture text, processor time more than the next chunk: median %.0f ms, "
                    "max %.0f ms (%zu texts)\n",
                    firstBuildMs[firstBuildMs.size() / 2], firstBuildMs.back(), firstBuildMs.size());
        std::sort(grownMs.begin(), grownMs.end());
        std::printf("first chunk after the text grew by a line in its own words, processor time more than the next "
                    "chunk: median %.0f ms, max %.0f ms\n",
                    grownMs[grownMs.size() / 2], grownMs.back());
    }
    if (!buildText.empty()) {
        // A long text: the model of its last 20000 characters, built on a fresh decoder and kept.
        std::string text = readFile(buildText);
        if (text.size() > 20000)
            text = text.substr(text.size() - 20000);
        const std::string silence(32000, '\0'); // one second
        double start = cpuSeconds();
        recognizer.recognize(silence.data(), 16000, text);
        const double first = (cpuSeconds() - start) * 1000;
        start = cpuSeconds();
        recognizer.recognize(silence.data(), 16000, text);
        const double next = (cpuSeconds() - start) * 1000;
        const auto lecture = lectaro::svc::lectureText(text);
        std::printf("20000 characters of lecture text (%zu distinct words): first chunk %.0f ms of processor "
                    "time, next chunk %.0f ms\n",
                    lecture.vocabulary.size(), first, next);
    }
    return 0;
}
