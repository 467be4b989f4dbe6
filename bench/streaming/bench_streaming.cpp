// Prints how soon the words of a spoken question are on screen, and how long after its speech ends
// the answer request leaves, measured on the real parts: flite speech played into a PulseAudio null
// sink, the program's capture reading its monitor, the pipeline, and lectaro-service transcribing
// with sphinx (only the language model behind /api/ask is a double).
//  1. Words on screen: each question is made of words synthesised one at a time and joined, so the
//     moment every word has been spoken is known; a word counts as shown when the live transcript
//     (the words heard so far, or a final text) first holds that many words. Median and worst over
//     every word of --questions questions (default 6), with the utterance sent while spoken, and
//     for comparison sent whole after the pause.
//  2. End of the question's speech (its last loud block) to the answer request leaving, median and
//     worst, in both modes; the pause that ends a question is 2.0 s of it.
// The live transcript is the pipeline's view here: "on screen" is when the window would be told.
#include "ServiceProcess.h"
#include "core/answering/Pipeline.h"
#include "core/audio/AudioListener.h"
#include "core/client/ServiceClient.h"
#include "core/util/Json.h"
#include "platform/PlatformFactory.h"
#include "support/PulseNullSink.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace lectaro;
using Clock = std::chrono::steady_clock;

namespace {

const QStringList kQuestions = {
    "what is the capital of france",
    "how does the heart pump blood through the body",
    "why is the sky blue during the day",
    "what did the first law of motion say about force",
    "can you explain how a transistor amplifies a signal",
    "who wrote the theory of evolution by natural selection",
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double worst() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

void print(const char* label, const Figures& f, const char* target = "") {
    std::printf("  %-52s median %7.0f ms   worst %7.0f ms   (%zu)%s\n", label, f.median(), f.worst(), f.values.size(),
                target);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// 16-bit mono samples of a WAV file flite wrote, and its rate.
std::vector<int16_t> readWav(const QString& path, int* rate) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 44)
        return {};
    *rate = int(qFromLittleEndian<quint32>(bytes.constData() + 24));
    const qsizetype data = bytes.indexOf("data");
    if (data < 0)
        return {};
    std::vector<int16_t> samples(std::size_t(bytes.size() - data - 8) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(bytes.constData() + data + 8 + 2 * qsizetype(i));
    return samples;
}

void writeWav(const QString& path, const std::vector<int16_t>& samples, int rate) {
    QByteArray bytes(44, '\0');
    char* p = bytes.data();
    std::memcpy(p, "RIFF", 4);
    qToLittleEndian<quint32>(quint32(36 + samples.size() * 2), p + 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, p + 16);
    qToLittleEndian<quint16>(1, p + 20);
    qToLittleEndian<quint16>(1, p + 22);
    qToLittleEndian<quint32>(quint32(rate), p + 24);
    qToLittleEndian<quint32>(quint32(rate * 2), p + 28);
    qToLittleEndian<quint16>(2, p + 32);
    qToLittleEndian<quint16>(16, p + 34);
    std::memcpy(p + 36, "data", 4);
    qToLittleEndian<quint32>(quint32(samples.size() * 2), p + 40);
    for (int16_t s : samples) {
        char le[2];
        qToLittleEndian<qint16>(s, le);
        bytes.append(le, 2);
    }
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// A question spoken a word at a time: its file and when each word has been spoken, in seconds from
// the first sound.
struct Spoken {
    QString file;
    std::vector<double> wordEnds;
};

std::optional<Spoken> synthesize(const QString& question, const QString& folder, int index) {
    std::vector<int16_t> joined;
    Spoken spoken;
    int rate = 0;
    const QStringList words = question.split(' ');
    for (int w = 0; w < words.size(); ++w) {
        const QString path = QStringLiteral("%1/q%2-w%3.wav").arg(folder).arg(index).arg(w);
        if (!test::PulseNullSink::synthesizeSpeech(words[w], path))
            return std::nullopt;
        std::vector<int16_t> samples = readWav(path, &rate);
        auto loud = [](int16_t s) { return std::abs(int(s)) > 300; };
        const auto first = std::find_if(samples.begin(), samples.end(), loud);
        const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
        if (first >= last)
            continue;
        joined.insert(joined.end(), first, last);
        spoken.wordEnds.push_back(double(joined.size()) / rate);
        joined.insert(joined.end(), std::size_t(rate * 0.06), 0); // a short gap between words
    }
    if (joined.empty())
        return std::nullopt;
    std::vector<int16_t> padded(std::size_t(rate * 0.3), 0); // quiet before the question
    padded.insert(padded.end(), joined.begin(), joined.end());
    padded.insert(padded.end(), std::size_t(rate * 0.2), 0);
    for (double& end : spoken.wordEnds)
        end += 0.3;
    spoken.file = QStringLiteral("%1/q%2.wav").arg(folder).arg(index);
    writeWav(spoken.file, padded, rate);
    // From the first sound: the capture dates the question by its first loud block.
    for (double& end : spoken.wordEnds)
        end -= 0.3;
    return spoken;
}

// The pipeline's view: records when the live transcript changes and the answers' latency figures.
class View : public answering::PipelineView {
public:
    std::mutex mutex;
    QString finals;                                       // typed so far in this question
    QString partial;                                      // the words heard so far
    std::vector<std::pair<Clock::time_point, int>> shown; // (when, words in the transcript)
    std::vector<answering::AnswerLatency> latencies;

    void record() {
        const int words = int((finals + QLatin1Char(' ') + partial).split(' ', Qt::SkipEmptyParts).size());
        shown.emplace_back(Clock::now(), words);
    }
    void setStatus(const QString&, std::optional<answering::StatusColour>) override {}
    void typeTranscript(const QString& text) override {
        finals += text;
        record();
    }
    void clearTranscript() override {}
    void showPartialTranscript(const QString& text) override {
        partial = text;
        record();
    }
    void dropPartialTranscript() override { partial.clear(); }
    void appendQa(const QString&, const QString&) override {}
    void startThinking() override {}
    void stopThinking() override {}
    void showAnswer(const QString&) override {}
    void showLatency(const answering::AnswerLatency& latency) override { latencies.push_back(latency); }
    void flashWindow() override {}
    QString readContext() override { return {}; }
    void showPauseButton(bool) override {}
};

struct Mode {
    Figures wordDelay;
    Figures requestAfterSpeech;
    int errors = 0; // word edits between what was said and the final texts
    int words = 0;
};

// Word-level edit distance (substitutions, insertions, deletions).
int wordEdits(const QStringList& said, const QStringList& heard) {
    std::vector<int> row(std::size_t(heard.size()) + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= said.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= heard.size(); ++j) {
            const int up = row[std::size_t(j)];
            row[std::size_t(j)] =
                std::min({up + 1, row[std::size_t(j - 1)] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row.back();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("questions"), QStringLiteral("Questions spoken in each mode."),
                      QStringLiteral("n"), QStringLiteral("6")});
    parser.addOption({QStringLiteral("verbose"), QStringLiteral("Prints each question's timeline.")});
    parser.addOption({QStringLiteral("whisper"),
                      QStringLiteral("Transcribes with the whisper engine and this model, from the hub's cache that "
                                     "HF_HUB_CACHE names (offline)."),
                      QStringLiteral("model")});
    parser.process(app);
    const bool verbose = parser.isSet(QStringLiteral("verbose"));
    const int questions = std::clamp(parser.value(QStringLiteral("questions")).toInt(), 1, int(kQuestions.size()));

    test::TempDataDir dataDir;
    QTemporaryDir folder;
    test::PulseNullSink sink(QStringLiteral("lectaro_bench"));
    if (!sink.start()) {
        std::fprintf(stderr, "no PulseAudio null sink: %s\n", qPrintable(sink.errorString()));
        return 1;
    }
    std::vector<Spoken> spoken;
    for (int q = 0; q < questions; ++q) {
        const std::optional<Spoken> s = synthesize(kQuestions[q], folder.path(), q);
        if (!s) {
            std::fprintf(stderr, "flite could not synthesise speech\n");
            return 1;
        }
        spoken.push_back(*s);
    }

    test::RecordingHttpServer upstream;
    upstream.setDefaultResponse(test::RecordingHttpServer::Response::json(
        R"({"choices": [{"message": {"role": "assistant", "content": "An answer."}}]})"));
    const QString whisperModel = parser.value(QStringLiteral("whisper"));
    const svctest::ConfigFile config(
        whisperModel.isEmpty()
            ? QByteArray("{}")
            : util::Json(util::JsonObject{{QStringLiteral("transcribe_engine"), QStringLiteral("whisper")},
                                          {QStringLiteral("whisper_model"), whisperModel}})
                  .dump());
    QMap<QString, QString> env{{"LECTARO_UPSTREAM_URL", upstream.url() + "/v1"}, {"LECTARO_UPSTREAM_API_KEY", "bench"}};
    if (!whisperModel.isEmpty()) {
        env.insert("HF_HUB_CACHE", qEnvironmentVariable("HF_HUB_CACHE"));
        env.insert("HF_HUB_OFFLINE", "1");
    }
    svctest::ServiceProcess service(QStringList{"--config", config.path()}, env);
    if (!service.start() || !service.addUser("bench", "bench password 1")) {
        std::fprintf(stderr, "lectaro-service did not start: %s\n", qPrintable(service.failure()));
        return 1;
    }
    const auto login = client::ServiceClient(service.url()).login("bench", "bench password 1");
    if (!login) {
        std::fprintf(stderr, "sign-in failed: %s\n", qPrintable(login.error()));
        return 1;
    }

    if (verbose) {
        // The service alone: the first question's samples sent at the pace they are spoken, and
        // when each partial comes back.
        int rate = 0;
        const std::vector<int16_t> samples = readWav(spoken[0].file, &rate);
        auto body = std::make_shared<client::StreamBody>();
        const auto begin = Clock::now();
        std::mutex probeMutex;
        QStringList arrivals;
        std::thread feeder([&] {
            const std::size_t piece = std::size_t(rate) / 50; // 20 ms
            for (std::size_t at = 0; at < samples.size(); at += piece) {
                const std::size_t n = std::min(piece, samples.size() - at);
                body->append(QByteArrayView(reinterpret_cast<const char*>(samples.data() + at), qsizetype(n * 2)));
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * (at / piece + 1)));
            }
            body->finish();
        });
        const auto reply =
            client::ServiceClient(service.url())
                .withToken(login.value().token)
                .transcribeStreaming(body, "en", [&](const QString& text) {
                    std::lock_guard lock(probeMutex);
                    arrivals << QStringLiteral("%1 ms: %2").arg(ms(Clock::now() - begin), 0, 'f', 0).arg(text);
                    return true;
                });
        feeder.join();
        std::printf("probe (%d Hz, %.0f ms of audio):\n", rate, 1000.0 * double(samples.size()) / rate);
        for (const QString& line : arrivals)
            std::printf("   partial at %s\n", qPrintable(line));
        std::printf("   final at %.0f ms: %s\n", ms(Clock::now() - begin),
                    reply ? qPrintable(reply.value().text) : qPrintable(reply.error()));
    }

    Mode modes[2];
    for (int streamed : {1, 0}) {
        View view;
        answering::Pipeline::Options options;
        options.username = "bench";
        options.language = "en";
        options.service = client::ServiceClient(service.url()).withToken(login.value().token);
        answering::Pipeline pipeline(view, options);
        pipeline.setTranscribeStream(streamed == 1);
        std::mutex loudMutex;
        std::optional<Clock::time_point> firstLoud;
        audio::AudioListener listener(pipeline.timedChunkCallback(), [&](double, bool loud) {
            std::lock_guard lock(loudMutex);
            if (loud && !firstLoud)
                firstLoud = Clock::now();
        });
        listener.setCapture(platform::createAudioCapture(nullptr)); // PortAudio's default device
        listener.setUtteranceSink(pipeline.utteranceSink());
        listener.start();
        Mode& mode = modes[streamed ? 0 : 1];
        for (int q = 0; q < questions; ++q) {
            {
                std::lock_guard lock(loudMutex);
                firstLoud.reset();
            }
            view.finals.clear();
            view.shown.clear();
            const std::size_t answered = view.latencies.size();
            const auto playStart = Clock::now();
            // The event loop runs while the question plays: the words are shown as they come.
            auto played = std::async(std::launch::async, [&] { return sink.play(spoken[q].file); });
            waitFor([&] { return played.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
            if (!played.get()) {
                std::fprintf(stderr, "paplay failed\n");
                return 1;
            }
            if (!waitFor([&] { return view.latencies.size() > answered; }, 60000)) {
                std::fprintf(stderr, "question %d was not answered within 60 s\n", q + 1);
                return 1;
            }
            std::optional<Clock::time_point> start;
            {
                std::lock_guard lock(loudMutex);
                start = firstLoud;
            }
            if (!start)
                continue;
            // Every word spoken: the first moment the transcript held that many words.
            for (std::size_t w = 0; w < spoken[q].wordEnds.size(); ++w) {
                const auto spokenAt = *start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(spoken[q].wordEnds[w]));
                for (const auto& [when, words] : view.shown) {
                    if (words > int(w)) {
                        mode.wordDelay.add(ms(when - spokenAt));
                        break;
                    }
                }
            }
            const QStringList said = kQuestions[q].split(' ');
            mode.errors += wordEdits(said, view.finals.toLower().split(' ', Qt::SkipEmptyParts));
            mode.words += int(said.size());
            const answering::AnswerLatency& latency = view.latencies.back();
            if (verbose) {
                std::printf("%s q%d: words spoken at", streamed ? "streamed" : "whole", q + 1);
                for (double end : spoken[q].wordEnds)
                    std::printf(" %.0f", end * 1000);
                std::printf("\n   shown:");
                for (const auto& [when, words] : view.shown)
                    std::printf(" %.0f:%d", ms(when - *start), words);
                std::printf("\n   first loud block %.0f ms after paplay started (speech begins 300 ms into the file)",
                            ms(*start - playStart));
                std::printf("\n   cut %.0f, transcription back %.0f, request %.0f ms after speech end\n",
                            latency.chunkCutMs - latency.speechEndMs,
                            latency.transcribeReturnedMs - latency.speechEndMs,
                            latency.questionSentMs - latency.speechEndMs);
            }
            mode.requestAfterSpeech.add(latency.questionSentMs - latency.speechEndMs);
        }
        listener.stop();
        pipeline.setClosing();
    }

    std::printf("Words on screen and the answer request, %d spoken questions per mode, %s service, real capture\n",
                questions, whisperModel.isEmpty() ? "sphinx" : qPrintable("whisper " + whisperModel));
    std::printf(" Sent while spoken:\n");
    print("a word on screen after it was spoken", modes[0].wordDelay, "   target <= 1000 ms");
    print("end of speech -> answer request leaving", modes[0].requestAfterSpeech, "   target <= 2200 ms");
    std::printf("  %-52s %5.1f %% (%d of %d words)\n", "word error rate of the final texts",
                100.0 * modes[0].errors / std::max(1, modes[0].words), modes[0].errors, modes[0].words);
    std::printf(" Sent whole after the pause (as without the service's offer):\n");
    print("a word on screen after it was spoken", modes[1].wordDelay);
    print("end of speech -> answer request leaving", modes[1].requestAfterSpeech);
    std::printf("  %-52s %5.1f %% (%d of %d words)\n", "word error rate of the final texts",
                100.0 * modes[1].errors / std::max(1, modes[1].words), modes[1].errors, modes[1].words);
    return 0;
}
