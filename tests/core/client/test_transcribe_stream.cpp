/*
 * Tests live transcription at two levels against an in-process server: single requests through
 * ServiceClient, and the queue of utterances in StreamingTranscriber. A scripted double answers
 * the stream while the audio is still coming in, and it counts requests so that tests can see how
 * many ran and whether they overlapped. The double works on the server's side while the test runs
 * on its own thread, so its counters are guarded by a mutex and changes are announced through a
 * condition variable. Its mode and final text have to be set before the request starts, as they
 * are copied when it arrives.
 */
#include "core/answering/StreamingTranscriber.h"
#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"
#include "core/config/Constants.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace lectaro;
using test::RecordingHttpServer;

namespace {

QByteArray event(const QByteArray& name, const QByteArray& json) {
    // An event in this format is ended by the blank line, and the data has to fit on one line.
    // JSON text meets that, since line breaks inside its strings are escaped.
    return "event: " + name + "\ndata: " + json + "\n\n";
}

QByteArray textEvent(const QByteArray& name, const QString& text) {
    return event(name, util::Json(util::JsonObject{{QStringLiteral("text"), text}}).dump());
}

// A stand-in for the streamed transcription: after the header line it says "partial" with the
// number of tenths of a second heard each time another tenth arrives, and once the body ends
// "final" with `finalText`, or misbehaves as `mode` says.
struct StreamDouble {
    // Final is the normal course; the others are an error event after the audio, a connection
    // dropped after the first partial, a 429 refusal, and an ordinary JSON reply instead of a
    // stream.
    enum class Mode { Final, ErrorEvent, DieAfterPartial, Busy, WholeJson };
    // Guards the counters and headLines, which the server's handler changes while a test waits on
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    Mode mode = Mode::Final;
    QString finalText = QStringLiteral("what is the capital of france");
    int running = 0;     // requests under way now
    int mostRunning = 0; // at the same time, ever
    int started = 0;
    QList<QByteArray> headLines;

    void install(RecordingHttpServer& server) {
        // The handler keeps a plain pointer to this object, so the double has to outlive the
        // server it is installed on.
        server.setExchangeHandler([this](const RecordingHttpServer::Request&, RecordingHttpServer::Exchange& x) {
            Mode how;
            QString text;
            {
                // Mode and text are copied so that the lock can be released before serve(). That
                // call waits for audio for as long as the utterance lasts, and it takes the same
                // non-recursive mutex itself, so holding it here would deadlock.
                std::lock_guard lock(mutex);
                how = mode;
                text = finalText;
                ++started;
                // The peak is taken at the moment a request begins: a second one starting before
                // the first has ended would raise it to 2 for good.
                mostRunning = std::max(mostRunning, ++running);
            }
            changed.notify_all();
            serve(x, how, text);
            {
                // Reached whichever way serve() returns, so a request that was refused or broken
                // off also stops counting as running.
                std::lock_guard lock(mutex);
                --running;
            }
            changed.notify_all();
        });
    }

    void serve(RecordingHttpServer::Exchange& x, Mode how, const QString& text) {
        // The refusal goes out without a single read of the body, so the client has to cope with
        // an answer that arrives while it may still be sending.
        if (how == Mode::Busy) {
            const QByteArray body = R"({"detail": "One transcription at a time"})";
            x.write("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
                    "Content-Length: " +
                    QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            return;
        }
        if (how == Mode::WholeJson) {
            // The body is read to its end first, so the reply is well-formed and complete; its one
            // fault is that it is not an event stream.
            while (std::optional<QByteArray> piece = x.readBody())
                if (piece->isEmpty())
                    break;
            const QByteArray body = R"({"text": "whole"})";
            x.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            return;
        }
        // The reply headers go out before any audio is read, which is what lets partials overtake
        // the end of the request. No length is given, so the closing of the connection ends the
        // reply.
        x.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Connection: close\r\n\r\n");
        QByteArray pending;
        bool headDone = false;
        qsizetype audioBytes = 0;
        int tenths = 0;
        for (;;) {
            const std::optional<QByteArray> piece = x.readBody();
            // No value means that the body can't be read any further, and the double gives up
            // without a final event. An empty piece is the regular end of the body.
            if (!piece)
                return;
            if (piece->isEmpty())
                break;
            pending += *piece;
            // The JSON header line may arrive in several pieces, so bytes are collected until the
            // first line break. Whatever follows the break in the same piece is already audio and
            // is counted below.
            if (!headDone) {
                const qsizetype end = pending.indexOf('\n');
                if (end < 0)
                    continue;
                {
                    std::lock_guard lock(mutex);
                    headLines << pending.left(end);
                }
                pending.remove(0, end + 1);
                headDone = true;
            }
            audioBytes += pending.size();
            pending.clear();
            // A tenth of a second is 1600 samples of two bytes, or 3200 bytes. After 4000 bytes
            // the quotient is 1 and "words 1" goes out; at 8000 it is 2 and "words 2" follows. The
            // loop catches up when one piece spans several tenths.
            while (audioBytes / 3200 > tenths) {
                ++tenths;
                x.write(textEvent("partial", QStringLiteral("words %1").arg(tenths)));
                if (how == Mode::DieAfterPartial)
                    return; // the connection breaks off mid-utterance
            }
        }
        // Both outcomes are sent after the body has ended. The line starting with a colon ahead of
        // the final text is a comment in the event stream format, which the client has to skip.
        if (how == Mode::ErrorEvent)
            x.write(event("error", R"({"error": "The recording is longer than 60 s"})"));
        else
            x.write(": keep-alive\n\n" + textEvent("final", text));
    }

    // The condition is evaluated with the mutex held, so it can read the counters directly and
    // must not lock again. False means that the time ran out.
    bool waitFor(const std::function<bool()>& condition, int ms = 10000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), condition);
    }
};

// Half a second of 16 kHz samples, a distinct value per piece.
QByteArray pcm(int samples, char fill) {
    // Two bytes per sample: pcm(4000, 1) is 8000 bytes, a quarter of a second at 16 kHz, and makes
    // the double send two partials. The fill value shows in a recorded body which piece is which.
    return QByteArray(samples * 2, fill);
}

} // namespace

// The streamed transcription: the request sent while the utterance is spoken, its events, every
// way it can fail, and the sender that keeps one transcription of the user at a time.
class TestTranscribeStream : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<RecordingHttpServer> m_server;
    std::unique_ptr<StreamDouble> m_double;

private Q_SLOTS:
    void init() {
        // Everything is rebuilt for each data row, so the double's counters start at zero and its
        // mode at Final.
        m_dir = std::make_unique<test::TempDataDir>();
        m_server = std::make_unique<RecordingHttpServer>();
        m_double = std::make_unique<StreamDouble>();
        m_double->install(*m_server);
    }
    void cleanup() {
        // The server goes first because its handler still points into the double.
        m_server.reset();
        m_double.reset();
        m_dir.reset();
    }

    void meOffersTheStream_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("offered");
        QTest::newRow("offered") << QByteArray(R"({"username": "ann", "transcribe_stream": true})") << true;
        QTest::newRow("not offered") << QByteArray(R"({"username": "ann", "transcribe_stream": false})") << false;
        QTest::newRow("absent") << QByteArray(R"({"username": "ann"})") << false;
        // Only a JSON true counts as an offer; a string is not converted.
        QTest::newRow("not a boolean") << QByteArray(R"({"transcribe_stream": "yes"})") << false;
    }
    void meOffersTheStream() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, offered);
        // The test depends on this fixed reply being used for "/me" even though init() has
        // installed the streaming handler.
        m_server->setResponse("/me", 200, reply);
        const auto me = client::ServiceClient(m_server->url()).withToken("tok").account();
        // The conditional keeps error() from being called on a successful result, as the message
        // may be evaluated even when the check holds.
        QVERIFY2(me, qPrintable(me.ok() ? QString() : me.error()));
        QCOMPARE(me.value().transcribeStream, offered);
    }

    // Partial words come back while the body is still being sent; the final text is the reply.
    void wordsArriveWhileSpeaking() {
        // Shared ownership lets this thread go on adding audio while the request on the other
        // thread sends it.
        auto body = std::make_shared<client::StreamBody>();
        body->append(pcm(1000, 1)); // audio waiting before the request starts goes after the header line
        std::mutex mutex;
        std::condition_variable heard;
        QStringList partials;
        // Partials are added while the request runs on another thread, so the list needs the lock
        // for as long as that lasts.
        auto progress = [&](const QString& text) {
            {
                std::lock_guard lock(mutex);
                partials << text;
            }
            heard.notify_all();
            return true;
        };
        // The call returns when the reply is complete, which needs the finish() further down. Made
        // on this thread, it would never get there.
        auto reply = std::async(std::launch::async, [&] {
            return client::ServiceClient(m_server->url())
                .withToken("tok-1")
                .transcribeStreaming(body, "de", progress, QStringLiteral("notes"));
        });
        // Together with the first piece this makes 4000 bytes, enough for one partial and short of
        // the 6400 needed for a second.
        body->append(pcm(1000, 2));
        {
            // The first tenth of a second is answered before the utterance is over.
            std::unique_lock lock(mutex);
            QVERIFY(heard.wait_for(lock, std::chrono::seconds(10), [&] { return !partials.isEmpty(); }));
        }
        QVERIFY(!body->finished());
        // The total rises to 8000 bytes, which brings the second and last partial.
        body->append(pcm(2000, 3));
        body->finish();
        // Once get() has returned, the request is over and the list of partials can be read
        // without the lock.
        const auto result = reply.get();
        QVERIFY2(result, qPrintable(result.ok() ? QString() : result.error()));
        QCOMPARE(result.value().text, QString("what is the capital of france"));
        QCOMPARE(partials, (QStringList{"words 1", "words 2"}));

        QVERIFY(m_server->waitForRequests(1));
        const auto request = m_server->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/transcribe/stream"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(request.header("Accept"), QByteArray("text/event-stream"));
        // The length is unknown when the request starts, so the body goes in chunks, and HTTP does
        // not allow a Content-Length beside that.
        QCOMPARE(request.header("Transfer-Encoding"), QByteArray("chunked"));
        QVERIFY(!request.hasHeader("Content-Length"));
        const util::Json head =
            util::Json(util::JsonObject{{QStringLiteral("language"), QStringLiteral("de")},
                                        {QStringLiteral("prompt"), config::transcriptionHint(QStringLiteral("de"))},
                                        {QStringLiteral("model"), QString::fromLatin1(config::TRANSCRIPTION_MODEL)},
                                        {QStringLiteral("context"), QStringLiteral("notes")}});
        // The body is one line of JSON, a line break, then the samples in the order they were
        // appended, with those from before the request in front.
        QCOMPARE(request.body, head.dump() + '\n' + pcm(1000, 1) + pcm(1000, 2) + pcm(2000, 3));
    }

    // Every fault of the stream is a failure, so that the chunk can go whole instead.
    void faultsFail_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("message");
        // The mode travels as an int and is cast back in the test. An empty message means that any
        // non-empty error text will do.
        QTest::newRow("error event") << int(StreamDouble::Mode::ErrorEvent) << false
                                     << QString("The recording is longer than 60 s");
        QTest::newRow("broken off") << int(StreamDouble::Mode::DieAfterPartial) << false << QString();
        QTest::newRow("busy") << int(StreamDouble::Mode::Busy) << false << QString("One transcription at a time");
        QTest::newRow("not a stream") << int(StreamDouble::Mode::WholeJson) << false << QString();
        QTest::newRow("refused") << int(StreamDouble::Mode::Final) << true << QString();
    }
    void faultsFail() {
        QFETCH(int, mode);
        QFETCH(bool, refused);
        QFETCH(QString, message);
        m_double->mode = StreamDouble::Mode(mode);
        auto body = std::make_shared<client::StreamBody>();
        body->append(pcm(4000, 1));
        // The body is complete before the call, so nothing has to be added meanwhile and the
        // request can run on this thread.
        body->finish();
        const auto result = client::ServiceClient(refused ? RecordingHttpServer::refusingUrl() : m_server->url())
                                .withToken("tok")
                                .transcribeStreaming(body, "en", {});
        QVERIFY(!result);
        QVERIFY(!result.error().isEmpty());
        if (!message.isEmpty())
            QCOMPARE(result.error(), message);
    }

    // The next utterance waits for the previous one to be finished by the worker (its final text
    // taken, or the whole chunk sent in its place); its audio waits meanwhile.
    void oneTranscriptionAtATime() {
        // Atomic because the streamer reports partials from outside the test's thread.
        std::atomic<int> partials{0};
        answering::StreamingTranscriber streamer(
            client::ServiceClient(m_server->url()).withToken("tok"),
            [] {
                return answering::StreamingTranscriber::RequestInfo{"en", {}};
            },
            [&](quint64, const QString&) { ++partials; });
        streamer.setEnabled(true);
        QVERIFY(streamer.wanted());
        streamer.open(1, 0);
        streamer.audio(1, 0, pcm(4000, 1));
        streamer.close(1, 0);
        // The second utterance is opened, filled and closed before the first is resolved, so it is
        // ready to go and held back by the streamer alone.
        streamer.open(2, 0);
        streamer.audio(2, 0, pcm(4000, 2));
        streamer.close(2, 0);
        // The second argument is the number of segments in the chunk, here the single segment 0.
        QCOMPARE(streamer.awaitText(1, 1), std::optional<QString>("what is the capital of france"));
        // The second is held until the worker is done with the first chunk.
        QVERIFY(m_double->waitFor([&] { return m_double->running == 0; }));
        QCOMPARE(m_double->started, 1);
        // Taking the text is not enough to release the next utterance; the worker has to report
        // the chunk as done.
        streamer.resolved(1);
        QCOMPARE(streamer.awaitText(2, 1), std::optional<QString>("what is the capital of france"));
        streamer.resolved(2);
        QCOMPARE(m_double->mostRunning, 1);
        QCOMPARE(m_double->started, 2);
        QVERIFY(partials >= 2);
        QVERIFY(m_server->waitForRequests(2));
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), 2);
        // The header line comes first in the body, so the audio is compared at the end. The
        // differing fill values prove the order of the two utterances.
        QVERIFY(requests[0].body.endsWith(pcm(4000, 1)));
        QVERIFY(requests[1].body.endsWith(pcm(4000, 2)));
    }

    // A pause splits an utterance: its segments' finals are joined. A failed segment leaves the
    // whole chunk to the ordinary request, and the rest of that chunk is not sent.
    void segmentsOfOneChunk_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("requests");
        QTest::addColumn<std::optional<QString>>("text");
        // Two finals of "hi" are joined with one space, at the cost of one request per segment.
        QTest::newRow("both final") << int(StreamDouble::Mode::Final) << 2 << std::optional<QString>("hi hi");
        // After the first segment fails, the second must not be requested, and the chunk yields no
        // text rather than half of it.
        QTest::newRow("first failed") << int(StreamDouble::Mode::ErrorEvent) << 1 << std::optional<QString>();
    }
    void segmentsOfOneChunk() {
        QFETCH(int, mode);
        QFETCH(int, requests);
        QFETCH(std::optional<QString>, text);
        m_double->mode = StreamDouble::Mode(mode);
        m_double->finalText = "hi";
        answering::StreamingTranscriber streamer(client::ServiceClient(m_server->url()).withToken("tok"),
                                                 [] { return answering::StreamingTranscriber::RequestInfo{}; }, {});
        streamer.setEnabled(true);
        for (int segment : {0, 1}) {
            streamer.open(7, segment);
            streamer.audio(7, segment, pcm(2000, 'a'));
            streamer.close(7, segment);
        }
        QCOMPARE(streamer.awaitText(7, 2), text);
        QCOMPARE(m_double->started, requests);
        // A failure is counted once for the chunk, although it had two segments.
        QCOMPARE(streamer.failures(), text ? 0 : 1);
    }

    // Stopping cancels the request under way: a stream whose body never ends does not hold it.
    void stopEndsTheStream() {
        auto streamer = std::make_unique<answering::StreamingTranscriber>(
            client::ServiceClient(m_server->url()).withToken("tok"),
            [] { return answering::StreamingTranscriber::RequestInfo{}; }, [](quint64, const QString&) {});
        streamer->setEnabled(true);
        // The segment is never closed, so the request stays open until something cancels it.
        streamer->open(1, 0);
        streamer->audio(1, 0, pcm(4000, 1));
        // Waiting for the request to reach the double makes sure that stop() acts on one under way
        // and not on a queued one.
        QVERIFY(m_double->waitFor([&] { return m_double->started == 1; }));
        // awaitText() blocks, so it runs on a second thread; stop() has to release it with no
        // text.
        auto waiting = std::async(std::launch::async, [&] { return streamer->awaitText(1, 1); });
        streamer->stop();
        QCOMPARE(waiting.get(), std::optional<QString>());
        QVERIFY(!streamer->wanted());
        streamer.reset(); // joins the sender
    }
};

// Creates a QCoreApplication without any GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestTranscribeStream)
#include "test_transcribe_stream.moc"
