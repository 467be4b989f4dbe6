// Prints the latency figures of the answering road, measured on the real parts: the segmentation,
// conditioning and chunk worker of the capture, the pipeline and the overlay's answer log, with a
// service double on loopback that answers at once.
//  1. For --runs questions (default 20), the median and the worst of the program's own share of
//     each stage (everything but the 2.0 s pause and the service's time), their total, and how
//     long after the pause ended (the cutting block arrived) the transcription request left.
//  2. With the answer streamed by a double that writes 20 words a second, how long after the
//     service's first byte the first words are in the answer log (median and worst of --streams,
//     default 5).
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include "app/Composition.h"
#include "core/answering/Latency.h"
#include "core/audio/AudioConstants.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/ChunkWorker.h"
#include "core/audio/Conditioning.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

using namespace lectaro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One block of 1024 stereo frames: a loud 440 Hz tone, or near-silence.
QByteArray block(bool loud, int index) {
    QByteArray bytes(audio::BLOCK_SIZE * kChannels * 2, Qt::Uninitialized);
    auto* samples = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < audio::BLOCK_SIZE; ++i) {
        const double t = double(index * audio::BLOCK_SIZE + i) / kRate;
        const auto value = static_cast<int16_t>(loud ? 6000 * std::sin(2 * M_PI * 440 * t) : (i % 7) - 3);
        samples[2 * i] = samples[2 * i + 1] = value;
    }
    return bytes;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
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
    std::printf("  %-44s median %7.2f ms   worst %7.2f ms%s\n", label, f.median(), f.worst(), target);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("PULSE_SERVER", "unix:/nonexistent/lectaro-bench"); // no capture: the bench feeds the blocks
    QApplication qapp(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Questions for the stage figures."), QStringLiteral("n"),
                      QStringLiteral("20")});
    parser.addOption({QStringLiteral("streams"), QStringLiteral("Streamed answers for the first-words figure."),
                      QStringLiteral("n"), QStringLiteral("5")});
    parser.process(qapp);
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    const int streams = std::max(1, parser.value(QStringLiteral("streams")).toInt());

    test::TempDataDir dataDir;
    test::RecordingHttpServer service;
    std::mutex firstByteMutex;
    std::optional<Clock::time_point> firstByte;
    bool streamAnswers = false;
    const QStringList words =
        QStringLiteral("Entropy counts the ways a system can arrange itself without changing what we "
                       "see, so a broken cup has far more arrangements than a whole one and time seems "
                       "to run from order towards disorder in every closed system we know of today")
            .split(QLatin1Char(' '));
    service.setHandler([&](const test::RecordingHttpServer::Request& request) {
        if (request.path == "/api/transcribe")
            return test::RecordingHttpServer::Response::json(R"({"text": "What is entropy?"})");
        if (!streamAnswers)
            return test::RecordingHttpServer::Response::json(
                R"({"choices": [{"message": {"content": "Entropy counts arrangements."}}]})");
        // 20 words a second, as a model writes them.
        test::RecordingHttpServer::Response response;
        response.contentType = "text/event-stream";
        response.streamIntervalMs = 50;
        for (qsizetype i = 0; i < words.size(); ++i) {
            const QString piece = (i ? QStringLiteral(" ") : QString()) + words[i];
            response.pieces << "data: {\"choices\": [{\"delta\": {\"content\": \"" + piece.toUtf8() + "\"}}]}\n\n";
        }
        response.pieces << "data: [DONE]\n\n";
        response.sent = [&](int index) {
            if (index == 0) {
                std::lock_guard lock(firstByteMutex);
                firstByte = Clock::now();
            }
        };
        return response;
    });

    ui::AssistantApp app(lectaro::app::overlayParts(QStringLiteral("bench-token"), service.url()));
    app.show();
    answering::Pipeline& pipeline = app.pipeline();

    // The capture's own path from blocks to the worker: segmentation, conditioning, the queue.
    audio::ChunkWorker worker(pipeline.timedChunkCallback());
    std::atomic<bool> paused{false};
    std::atomic<bool> force{false};
    audio::BlockProcessor processor(
        kRate, paused, force, {},
        [&worker](audio::Emission&& emission) {
            audio::AudioChunk chunk{audio::conditionChunk(emission.blocks, kChannels, kRate), emission.submit, {}};
            chunk.moments = {emission.speechEnd, emission.cutAt, Clock::now()};
            worker.push(std::move(chunk));
        },
        audio::BlockProcessor::WithTimes{});
    const auto blockTime =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(audio::BLOCK_SIZE) / kRate));
    const int loudBlocks = 47; // a second of speech
    const int quietBlocks = int(std::ceil(2.0 / (double(audio::BLOCK_SIZE) / kRate))) + 1;

    // One spoken question: a second of speech and the pause, with arrival times ending now, so that
    // the block that ends the pause arrives the moment it is handed in.
    auto speak = [&] {
        const int total = loudBlocks + quietBlocks;
        const Clock::time_point start = Clock::now() - blockTime * (total - 1);
        for (int i = 0; i < total; ++i)
            processor.process(block(i < loudBlocks, i), start + blockTime * i);
    };
    auto answerOnce = [&](std::size_t before) {
        speak();
        return waitFor([&] { return app.sessionQaLatency().size() > before; }, 20000);
    };

    // 1. The stages, whole answers.
    answerOnce(app.sessionQaLatency().size()); // warm-up: first connection, first layout
    Figures conditioning, queue, composing, showing, own, requestLeaves;
    for (int run = 0; run < runs; ++run) {
        if (!answerOnce(app.sessionQaLatency().size())) {
            std::fprintf(stderr, "no answer within 20 s\n");
            return 1;
        }
        const answering::AnswerLatency l = *app.sessionQaLatency().back();
        conditioning.add(l.chunkHandedOnMs - l.chunkCutMs);
        queue.add(l.transcribeSentMs - l.chunkHandedOnMs);
        composing.add(l.questionSentMs - l.transcribeReturnedMs);
        showing.add(l.shownMs - l.lastTextMs);
        own.add(l.ownMs());
        requestLeaves.add(l.transcribeSentMs - l.chunkCutMs);
    }
    std::printf("Latency of one spoken question, %d runs (the program's own share; the 2.0 s pause and the "
                "service's time left out)\n",
                runs);
    print("cut -> chunk conditioned and queued", conditioning);
    print("queued -> transcription request starts", queue);
    print("transcript back -> question request starts", composing);
    print("answer back -> answer rendered", showing);
    print("total of the program's own share", own, "   (target <= 10 ms)");
    print("pause end -> transcription request leaves", requestLeaves, "   (target <= 50 ms)");

    // 2. First words of a streamed answer.
    pipeline.setStreaming(true);
    streamAnswers = true;
    Figures firstWords;
    for (int run = 0; run < streams; ++run) {
        {
            std::lock_guard lock(firstByteMutex);
            firstByte.reset();
        }
        std::optional<Clock::time_point> onScreen;
        const qsizetype answersBefore = app.textArea()->toPlainText().count(QStringLiteral("A: "));
        // The first words are in the log once it holds one answer line more than before.
        const QMetaObject::Connection watch =
            QObject::connect(app.textArea()->document(), &QTextDocument::contentsChanged, &app, [&] {
                if (!onScreen && app.textArea()->toPlainText().count(QStringLiteral("A: ")) > answersBefore)
                    onScreen = Clock::now();
            });
        const bool answered = answerOnce(app.sessionQaLatency().size());
        QObject::disconnect(watch);
        std::lock_guard lock(firstByteMutex);
        if (!answered || !onScreen || !firstByte) {
            std::fprintf(stderr, "streamed answer %d did not show\n", run + 1);
            return 1;
        }
        firstWords.add(ms(*onScreen - *firstByte));
    }
    std::printf("Streamed answers (%lld words at 20 words a second), %d runs\n", static_cast<long long>(words.size()),
                streams);
    print("service's first byte -> first words in the log", firstWords, "   (target <= 150 ms)");

    return 0;
}
