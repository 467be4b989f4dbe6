#include "ServiceProcess.h"
#include "support/PulseNullSink.h"
#include "support/RecordingHttpServer.h"

#include "core/answering/Pipeline.h"
#include "core/audio/AudioConstants.h"
#include "core/audio/AudioListener.h"
#include "core/audio/BlockProcessor.h"
#include "core/audio/ChunkWorker.h"
#include "core/audio/Conditioning.h"
#include "core/chats/TimedExport.h"
#include "core/client/ServiceClient.h"
#include "core/util/Json.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

using namespace lectaro;
using test::RecordingHttpServer;
using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

constexpr int RATE = 48000;
constexpr int CHANNELS = 2;
const QString MUSIC = QStringLiteral("/usr/share/hyperrogue/music/");

// `seconds` of a recording as 48 kHz stereo 16-bit samples, scaled by `gain`; silence when `file` is
// empty. Short recordings are padded with silence.
QByteArray decode(const QString& file, double seconds, double gain = 1.0) {
    const auto bytes = static_cast<qsizetype>(seconds * RATE) * CHANNELS * 2;
    QByteArray pcm;
    if (!file.isEmpty()) {
        QProcess ffmpeg;
        const QString path = file.startsWith('/') ? file : MUSIC + file;
        ffmpeg.start("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-t", QString::number(seconds), "-f", "s16le",
                                "-ac", QString::number(CHANNELS), "-ar", QString::number(RATE), "-"});
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return {};
        pcm = ffmpeg.readAllStandardOutput();
    }
    pcm.resize(bytes, '\0');
    if (gain != 1.0) {
        auto* samples = reinterpret_cast<int16_t*>(pcm.data());
        for (qsizetype i = 0; i < pcm.size() / 2; ++i)
            samples[i] = static_cast<int16_t>(samples[i] * gain);
    }
    return pcm;
}

QByteArray wavFile(const QByteArray& pcm) {
    QByteArray wav("RIFF");
    auto u32 = [&wav](quint32 v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&wav](quint16 v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + quint32(pcm.size()));
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(CHANNELS);
    u32(RATE);
    u32(RATE * CHANNELS * 2);
    u16(CHANNELS * 2);
    u16(16);
    wav += "data";
    u32(quint32(pcm.size()));
    return wav + pcm;
}

// One segment of a verbose transcription reply.
Json segment(const char* text, double noSpeech, double compression = 1.2) {
    return JsonObject{
        {"text", text}, {"no_speech_prob", noSpeech}, {"compression_ratio", compression}, {"avg_logprob", -0.4}};
}

// What speech models write over music and near-silence, in turn: a closing phrase the model itself
// rates as not speech, one sentence again and again, music notes, a looping line.
QByteArray inventedReply(int n) {
    JsonArray segments;
    switch (n % 4) {
    case 0:
        segments = {segment(" Thank you for watching!", 0.93)};
        break;
    case 1:
        segments = {segment(" Thank you.", 0.05), segment(" Thank you.", 0.04), segment(" Thank you.", 0.05),
                    segment(" Thank you.", 0.06)};
        break;
    case 2:
        segments = {segment(" \u266a \u266a \u266a", 0.3)};
        break;
    default:
        segments = {segment(" I'm going to go. I'm going to go. I'm going to go. I'm going to go.", 0.2, 3.6),
                    segment(" Please subscribe.", 0.81)};
        break;
    }
    QString text;
    for (const Json& s : segments)
        text += s[u"text"].toString();
    return Json(JsonObject{{"task", "transcribe"}, {"text", text}, {"segments", std::move(segments)}}).dump();
}

// The pipeline's view: what would reach the live transcript and the answer log.
class TranscriptView : public answering::PipelineView {
public:
    std::mutex mutex;
    QStringList typed;
    QStringList statuses;
    std::vector<storage::TranscriptPiece> pieces;
    void setStatus(const QString& text, std::optional<answering::StatusColour>) override { statuses << text; }
    void typeTranscript(const QString& text) override { typed << text; }
    void addTranscriptPiece(const storage::TranscriptPiece& piece) override { pieces.push_back(piece); }
    void clearTranscript() override {}
    void appendQa(const QString& text, const QString&) override { typed << "Q/A " + text; }
    void startThinking() override {}
    void stopThinking() override {}
    void showAnswer(const QString& answer) override { typed << "answer " + answer; }
    void saveQaHistory(const QString&, const QString&, const QString&, const QString&) override {}
    void addPair(const QString&, const QString&, const std::optional<answering::AnswerLatency>&) override {}
    void scheduleAutosave() override {}
    void flashWindow() override {}
    QString readContext() override { return {}; }
    void forceSubmit() override {}
    void setListenerPaused(bool) override {}
    void showPauseButton(bool) override {}
};

} // namespace

class TestNoInventedText : public QObject {
    Q_OBJECT

    RecordingHttpServer m_upstream;
    std::atomic<int> m_transcriptions{0};
    std::atomic<bool> m_speech{false}; // the double hears speech instead of music
    std::unique_ptr<svctest::ServiceProcess> m_service;
    QString m_token;

    answering::Pipeline::Options options() const {
        answering::Pipeline::Options o;
        o.username = "alice";
        o.language = "en";
        o.service = lectaro::client::ServiceClient(m_service->url()).withToken(m_token);
        return o;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(QFile::exists(MUSIC + "hr3-hell.ogg"), "hyperrogue-music is missing: run scripts/setup");
        m_upstream.setHandler([this](const RecordingHttpServer::Request& request) {
            if (request.path != "/v1/audio/transcriptions")
                return RecordingHttpServer::Response::json(R"({"error": "not here"})", 404);
            const int n = m_transcriptions++;
            if (m_speech) // what a model writes for real speech: a segment it rates as speech
                return RecordingHttpServer::Response::json(
                    Json(JsonObject{{"text", QString(" Speech %1.").arg(n)},
                                    {"segments", JsonArray{segment(qPrintable(QString(" Speech %1.").arg(n)), 0.02)}}})
                        .dump());
            return RecordingHttpServer::Response::json(inventedReply(n));
        });
        m_service = std::make_unique<svctest::ServiceProcess>(
            QStringList{}, QMap<QString, QString>{{"LECTARO_TRANSCRIBE_ENGINE", "openai"},
                                                  {"LECTARO_UPSTREAM_URL", m_upstream.url() + "/v1"},
                                                  {"LECTARO_UPSTREAM_API_KEY", "sk-double"}});
        QVERIFY(m_service->addUser("alice", "correct horse battery"));
        QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
        const auto login = client::ServiceClient(m_service->url()).login("alice", "correct horse battery");
        QVERIFY(login.ok());
        m_token = login.value().token;
    }
    void cleanupTestCase() {
        if (m_service)
            QCOMPARE(m_service->stop(SIGTERM), 0);
    }

    // Ten minutes of music, silence and a quiet room, fed block by block on a simulated clock
    // through the capture's own block handling (level, segmentation, conditioning, timing) and the
    // chunk worker into the pipeline and the service: every chunk is transcribed, none of the
    // invented text reaches the transcript.
    void tenMinutesOfMusicAndSilence() {
        struct Part {
            QString file;
            double seconds;
            double gain;
        };
        const std::vector<Part> plan{{"hr3-hell.ogg", 136, 1.0},      {"", 60, 1.0},
                                     {"hr3-graveyard.ogg", 126, 1.0}, {"hr3-graveyard.ogg", 45, 0.01},
                                     {"hr3-rlyeh.ogg", 128, 1.0},     {"", 105, 1.0}};
        QByteArray recording;
        for (const Part& part : plan) {
            const QByteArray pcm = decode(part.file, part.seconds, part.gain);
            QVERIFY2(!pcm.isEmpty(), qPrintable("ffmpeg cannot decode " + part.file));
            recording += pcm;
        }
        const double seconds = double(recording.size()) / (RATE * CHANNELS * 2);
        QCOMPARE(seconds, 600.0);

        TranscriptView view;
        answering::Pipeline pipeline(view, options());
        const int requestsBefore = m_transcriptions;
        QElapsedTimer elapsed;
        elapsed.start();
        int chunks = 0;
        {
            audio::ChunkWorker worker(pipeline.timedChunkCallback());
            const QDateTime wallStart = QDateTime::currentDateTimeUtc();
            const audio::Segmenter::Clock::time_point steadyStart{};
            double now = 0; // seconds into the recording at the end of the block being handled
            std::atomic<bool> paused{false};
            std::atomic<bool> force{false};
            audio::BlockProcessor processor(
                RATE, paused, force, {}, [&](std::vector<QByteArray>&& blocks, bool submit) {
                    ++chunks;
                    worker.push(audio::conditionedChunk(blocks, CHANNELS, RATE, submit,
                                                        wallStart.addMSecs(qint64(now * 1000))));
                });
            const qsizetype blockBytes = audio::BLOCK_SIZE * CHANNELS * 2;
            for (qsizetype at = 0; at + blockBytes <= recording.size(); at += blockBytes) {
                now = double(at + blockBytes) / (CHANNELS * 2) / RATE;
                processor.process(recording.mid(at, blockBytes),
                                  steadyStart + std::chrono::duration_cast<audio::Segmenter::Clock::duration>(
                                                    std::chrono::duration<double>(now)));
            }
            worker.stop();
        } // every chunk is delivered and transcribed before the worker ends
        QCoreApplication::sendPostedEvents();
        const double took = elapsed.elapsed() / 1000.0;
        std::printf("600 s of recorded music and silence: %d chunks transcribed in %.1f s\n", chunks, took);

        QVERIFY2(chunks >= 30, qPrintable(QString::number(chunks)));
        QCOMPARE(m_transcriptions - requestsBefore, chunks);
        QCOMPARE(view.statuses.count("Transcribing..."), chunks);
        QCOMPARE(view.statuses.filter("error").size(), 0);
        QCOMPARE(view.typed, QStringList{});
        QCOMPARE(view.pieces.size(), std::size_t(0));
    }

    // Speech still comes through the same path, each piece with the time its chunk began, and the
    // session's subtitles load in ffmpeg with those times.
    void speechKeepsItsTimesAndExportsAsSubtitles() {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.wav");
        const QString second = dir.filePath("second.wav");
        QVERIFY(test::PulseNullSink::synthesizeSpeech("What is the speed of a wave on a string?", first));
        QVERIFY(test::PulseNullSink::synthesizeSpeech("It depends on the tension.", second));
        const QByteArray recording = decode(first, 3.5) + decode("", 4) + decode(second, 2.5) + decode("", 4);
        m_speech = true;
        TranscriptView view;
        answering::Pipeline pipeline(view, options());
        const QDateTime wallStart(QDate(2026, 3, 2), QTime(9, 15), Qt::UTC);
        {
            audio::ChunkWorker worker(pipeline.timedChunkCallback());
            double now = 0;
            std::atomic<bool> paused{false};
            std::atomic<bool> force{false};
            audio::BlockProcessor processor(
                RATE, paused, force, {}, [&](std::vector<QByteArray>&& blocks, bool submit) {
                    worker.push(audio::conditionedChunk(blocks, CHANNELS, RATE, submit,
                                                        wallStart.addMSecs(qint64(now * 1000))));
                });
            const qsizetype blockBytes = audio::BLOCK_SIZE * CHANNELS * 2;
            for (qsizetype at = 0; at + blockBytes <= recording.size(); at += blockBytes) {
                now = double(at + blockBytes) / (CHANNELS * 2) / RATE;
                processor.process(recording.mid(at, blockBytes),
                                  audio::Segmenter::Clock::time_point{} +
                                      std::chrono::duration_cast<audio::Segmenter::Clock::duration>(
                                          std::chrono::duration<double>(now)));
            }
            worker.stop();
        }
        m_speech = false;
        QCoreApplication::sendPostedEvents();
        QCOMPARE(view.pieces.size(), std::size_t(2));
        for (const storage::TranscriptPiece& piece : view.pieces)
            QVERIFY2(piece.text.startsWith("Speech ") && view.typed.contains(piece.text + " "), qPrintable(piece.text));
        // The first chunk opens with the speech; the second with the quiet blocks kept before it.
        const QDateTime firstStart = QDateTime::fromString(view.pieces[0].start, Qt::ISODateWithMs);
        const QDateTime secondStart = QDateTime::fromString(view.pieces[1].start, Qt::ISODateWithMs);
        QVERIFY2(std::abs(QDateTime(wallStart.date(), wallStart.time()).msecsTo(firstStart)) <= 25,
                 qPrintable(view.pieces[0].start));
        const qint64 secondAt = QDateTime(wallStart.date(), wallStart.time()).msecsTo(secondStart);
        QVERIFY2(secondAt > 7500 - 400 && secondAt < 7500, qPrintable(view.pieces[1].start));

        const QString srt = dir.filePath("session.srt");
        QFile file(srt);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(chats::srtDocument(view.pieces).toUtf8());
        file.close();
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", srt});
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        const QStringList times = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(times.size(), 2);
        QCOMPARE(times[0].toDouble(), 0.0);
        QVERIFY2(std::abs(times[1].toDouble() * 1000 - double(secondAt)) < 2, qPrintable(times[1]));
        // Each piece ended in a pause and became a question; its answer worker ends before the view goes.
        QVERIFY(pipeline.waitForWorkers(std::chrono::seconds(5)));
    }

    // The same through the real capture: music, a pause and a quiet room played into a PulseAudio
    // null sink in real time and recorded by the listener. The chunk carries the time it was heard.
    void realCaptureOfMusic() {
        test::PulseNullSink sink;
        QVERIFY2(sink.start(), qPrintable(sink.errorString()));
        QTemporaryDir dir;
        const QString clip = dir.filePath("music.wav");
        {
            QFile file(clip);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(
                wavFile(decode("hr3-hell.ogg", 6) + decode("", 3) + decode("hr3-hell.ogg", 3, 0.01) + decode("", 1)));
        }
        TranscriptView view;
        auto pipeline = std::make_unique<answering::Pipeline>(view, options());
        std::mutex timingMutex;
        std::vector<audio::ChunkTiming> timings;
        std::atomic<int> levels{0};
        const int requestsBefore = m_transcriptions;
        auto listener = std::make_unique<audio::AudioListener>(
            [&, deliver = pipeline->timedChunkCallback()](const audio::AudioChunk& chunk) {
                {
                    std::lock_guard lock(timingMutex);
                    timings.push_back(chunk.timing);
                }
                deliver(chunk);
            },
            [&levels](double, bool) { ++levels; });
        listener->start();
        QTRY_VERIFY_WITH_TIMEOUT(levels > 0, 10000);
        const QDateTime played = QDateTime::currentDateTimeUtc();
        QVERIFY(sink.play(clip));
        QTRY_VERIFY_WITH_TIMEOUT(m_transcriptions - requestsBefore >= 1, 15000);
        listener.reset(); // delivers what was queued
        QCoreApplication::sendPostedEvents();

        std::lock_guard lock(timingMutex);
        QVERIFY(!timings.empty());
        // The music starts as playback starts: the chunk's first block (pre-roll included) lies within a second of it.
        const qint64 offset = played.msecsTo(timings.front().start);
        QVERIFY2(offset > -1500 && offset < 1500, qPrintable(QString::number(offset)));
        QVERIFY2(timings.front().seconds > 6 && timings.front().seconds < 10,
                 qPrintable(QString::number(timings.front().seconds)));
        QVERIFY(!timings.front().isQuiet());
        QCOMPARE(view.typed, QStringList{});
        QCOMPARE(view.pieces.size(), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestNoInventedText)
#include "test_no_invented_text.moc"
