/*
 * Tests answers that arrive as server-sent events, from the bytes up to the finished reply. The
 * first tests feed byte strings straight into the event reader. The others script a local HTTP
 * server with a response, make a real client call against it and check the answer or the start of
 * the error message. The streamLimits test makes its call on a second thread, so that it can
 * cancel the call and put a bound on the waiting.
 */
#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"
#include "core/net/EventStream.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QTest>

#include <atomic>
#include <future>

using namespace lectaro;
using test::RecordingHttpServer;

namespace {

// The text is pasted into a JSON string as it is, so callers must pass valid JSON escapes and no
// bare quotes. The blank line at the end completes the event.
QByteArray deltaEvent(const QByteArray& text) {
    return "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"" + text + "\"}}]}\n\n";
}

RecordingHttpServer::Response eventStream(QList<QByteArray> pieces, int intervalMs = 0) {
    RecordingHttpServer::Response response;
    response.contentType = "text/event-stream";
    response.pieces = std::move(pieces);
    response.streamIntervalMs = intervalMs;
    return response;
}

util::JsonArray oneQuestion() {
    return util::JsonArray{util::JsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                            {QStringLiteral("content"), QStringLiteral("Why?")}}};
}

} // namespace

// Lets a Response be a column in a data table. It must stand outside any namespace and before the
// first addColumn that uses the type.
Q_DECLARE_METATYPE(lectaro::test::RecordingHttpServer::Response)

// Answers that arrive as server-sent events: the reader of the event format, the streamed
// /api/ask with its fallback on a whole reply, and the limits against a broken or hostile server.
class TestAnswerStream : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init and cleanup around every row, not just every function, so no row sees
    // data that another one left.
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() { m_dir.reset(); }

    // The same bytes cut at every place give the same events.
    void readerSplitsEvents_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("lf") << QByteArray("data: one\n\ndata: two\n\n") << QStringList{"one", "two"};
        QTest::newRow("crlf") << QByteArray("data: one\r\n\r\ndata: two\r\n\r\n") << QStringList{"one", "two"};
        QTest::newRow("cr") << QByteArray("data: one\r\rdata: two\r\r") << QStringList{"one", "two"};
        // Data lines of one event are joined with LF. The space after the colon is optional and
        // not part of the data, so both spellings count alike.
        QTest::newRow("lines joined") << QByteArray("data: a\ndata:b\n\n") << QStringList{"a\nb"};
        QTest::newRow("comments and fields skipped")
            << QByteArray(": keep-alive\nevent: x\nid: 3\nretry: 10\ndata: only\n\n") << QStringList{"only"};
        // An event counts once its blank line has arrived; until then its data is held back.
        QTest::newRow("no blank line yet") << QByteArray("data: a\n\ndata: unfinished\n") << QStringList{"a"};
        // Some cuts fall between the two bytes of a character. The reader passes on bytes, and the
        // test decodes them after the event is whole.
        QTest::newRow("utf-8 kept whole")
            << QByteArray("data: \xc3\xa9t\xc3\xa9\n\n") << QStringList{QString::fromUtf8("\xc3\xa9t\xc3\xa9")};
    }
    void readerSplitsEvents() {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, events);
        // The first and last cut pass an empty piece, which must change nothing. In the crlf row,
        // cut 10 puts the first CR in one piece and its LF in the next.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            QStringList seen;
            // A new reader for each cut, since a reader keeps unfinished data between feeds.
            // Returning true from the callback asks it to go on.
            net::EventStreamReader reader([&seen](const QByteArray& data) {
                seen << QString::fromUtf8(data);
                return true;
            });
            QVERIFY(reader.feed(QByteArrayView(stream).first(cut)));
            QVERIFY(reader.feed(QByteArrayView(stream).sliced(cut)));
            QCOMPARE(seen, events);
        }
    }

    void readerRefusesEndlessLines() {
        int events = 0;
        // The second argument limits a line to 64 bytes. The comma expression counts the event and
        // returns true.
        net::EventStreamReader reader([&events](const QByteArray&) { return ++events, true; }, 64);
        QVERIFY(reader.feed("data: short\n\n"));
        QVERIFY(reader.feed(QByteArray(40, 'x')));
        // The limit holds for the line, not for one feed: 40 bytes pass, but 40 more make 80
        // without a line end.
        QVERIFY(!reader.feed(QByteArray(40, 'x'))); // 80 bytes without a line end
        QVERIFY(reader.lineTooLong());
        // A refused stream stays refused, even when the missing line end arrives at last.
        QVERIFY(!reader.feed("\n\n"));
        QCOMPARE(events, 1);
    }

    // The answer grows piece by piece and comes back whole; the request asks for a stream.
    void streamedAnswerGrows() {
        RecordingHttpServer server;
        // The leading comment and the closing DONE mark carry no text, so five pieces lead to
        // three progress calls. The last delta holds a JSON escape, which must come out as the
        // letter itself.
        server.setResponse("/api/ask", eventStream({": hello\n\n", deltaEvent("The "), deltaEvent("answer"),
                                                    deltaEvent(" \\u00e9"), "data: [DONE]\n\n"},
                                                   10));
        QStringList progress;
        // The callback receives the whole answer so far, not the newest piece, so a caller can
        // replace what it shows instead of appending.
        const auto reply = client::ServiceClient(server.url())
                               .withToken(QStringLiteral("tok"))
                               .askStreaming(oneQuestion(), [&progress](const QString& soFar) {
                                   progress << soFar;
                                   return true;
                               });
        QVERIFY2(reply.ok(), qPrintable(reply.ok() ? QString() : reply.error()));
        QCOMPARE(reply.value().content, QString::fromUtf8("The answer \xc3\xa9"));
        QCOMPARE(progress, (QStringList{"The ", "The answer", QString::fromUtf8("The answer \xc3\xa9")}));
        const auto body = util::Json::parse(server.lastRequest().body);
        QVERIFY(body);
        QCOMPARE((*body)[u"stream"], util::Json(true));
        QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer tok"));
    }

    // What a broken or hostile service can send, and what the user is told.
    void streamFaults_data() {
        QTest::addColumn<RecordingHttpServer::Response>("response");
        QTest::addColumn<QString>("result"); // "=" and the answer, or the start of the error
        // A server may ignore the request for a stream and send an ordinary reply; its answer is
        // accepted all the same.
        QTest::newRow("whole JSON reply")
            << RecordingHttpServer::Response::json(R"({"choices": [{"message": {"content": "Whole."}}]})") << "=Whole.";
        // A finish reason is enough to call the answer complete. The next row has neither that nor
        // DONE, so its partial text becomes an error.
        QTest::newRow("finish reason without DONE")
            << eventStream(
                   {deltaEvent("Done"), "data: {\"choices\": [{\"delta\": {}, \"finish_reason\": \"stop\"}]}\n\n"})
            << "=Done";
        QTest::newRow("breaks off") << eventStream({deltaEvent("Half")})
                                    << "The server's answer stopped before it was complete";
        // An error event outweighs the text received before it, and its message reaches the user
        // without a prefix.
        QTest::newRow("error event") << eventStream(
                                            {deltaEvent("Hm"), "data: {\"error\": {\"message\": \"quota\"}}\n\n"})
                                     << "quota";
        QTest::newRow("not JSON") << eventStream({"data: <html>\n\n"})
                                  << "Unexpected reply from the server: an answer piece";
        QTest::newRow("error status") << RecordingHttpServer::Response::json(R"({"detail": "No model"})", 503)
                                      << "No model";
    }
    void streamFaults() {
        QFETCH(RecordingHttpServer::Response, response);
        QFETCH(QString, result);
        RecordingHttpServer server;
        server.setResponse("/api/ask", response);
        // The empty callback shows that a streamed request works with nobody following its
        // progress.
        const auto reply =
            client::ServiceClient(server.url()).withToken(QStringLiteral("t")).askStreaming(oneQuestion(), {});
        // The equals sign keeps successes and errors apart in one column, and mid(1) removes it
        // before the comparison.
        if (result.startsWith(QLatin1Char('='))) {
            QVERIFY2(reply.ok(), qPrintable(reply.ok() ? QString() : reply.error()));
            QCOMPARE(reply.value().content, result.mid(1));
        } else {
            QVERIFY(!reply.ok());
            QVERIFY2(reply.error().startsWith(result), qPrintable(reply.error()));
        }
    }

    // A stream obeys the limits of every request: size, idle time, deadline, cancellation, and the
    // receiver that stops it.
    void streamLimits_data() {
        // The limit name steers both sides of streamLimits: what the server sends and which
        // setting of the request is tightened.
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("error");
        QTest::newRow("size") << "size"
                              << "The server's reply is larger than 4096 bytes";
        QTest::newRow("idle") << "idle"
                              << "Read timed out";
        QTest::newRow("deadline") << "deadline"
                                  << "The server did not finish its reply within 1 s";
        QTest::newRow("cancel") << "cancel"
                                << "Request cancelled";
        QTest::newRow("receiver stops") << "stop"
                                        << "Request cancelled";
    }
    void streamLimits() {
        QFETCH(QString, limit);
        QFETCH(QString, error);
        RecordingHttpServer server;
        RecordingHttpServer::Response response = eventStream({});
        response.body = deltaEvent("x");
        if (limit == QLatin1String("idle")) {
            // Five seconds of silence against an idle limit of one second, so the time runs out
            // before the event comes.
            response.pieces = {deltaEvent("late")}; // after a silence longer than the idle limit
            response.streamIntervalMs = 5000;
        } else if (limit == QLatin1String("size")) {
            // An event is 65 bytes long, so about 63 of them use up the 4096 allowed.
            response.streamChunk = deltaEvent("more"); // endless, at full speed
        } else {
            // Seven bytes every 20 ms are 350 a second. The size limit is over ten seconds away
            // and the line is never silent for long, so neither can fire before the limit under
            // test.
            response.streamChunk = ": tick\n"; // endless, trickling
            response.streamIntervalMs = 20;
        }
        server.setResponse("/api/ask", response);

        client::ApiRequest request;
        request.endpoint = QStringLiteral("/api/ask");
        request.data = util::JsonObject{{QStringLiteral("stream"), true}};
        request.baseUrl = server.url();
        request.maxReplyBytes = 4096;
        if (limit == QLatin1String("idle"))
            request.timeoutSeconds = 1;
        if (limit == QLatin1String("deadline"))
            request.deadlineSeconds = 1;
        // Atomic because this thread sets it while the calling thread may be reading it.
        std::atomic<bool> closing{false};
        int pieces = 0;
        // Declared after everything the lambda captures. The future's destructor waits for the
        // thread, so those variables outlive the call even when a check below returns early.
        auto call = std::async(std::launch::async, [&] {
            const client::AbortScope scope(closing);
            bool streamed = false;
            // The counter moves in the stop row alone; in the others the first condition is
            // already true. There the callback returns true twice and then false, so the third
            // piece ends the call.
            const client::ApiResult result = client::apiCallStreaming(
                request, [&](QByteArrayView) { return limit != QLatin1String("stop") || ++pieces < 3; }, &streamed);
            // A call that succeeds gives an empty message, which fails the comparison with the
            // expected error.
            return std::make_pair(result.ok() ? QString() : result.error(), streamed);
        });
        if (limit == QLatin1String("cancel")) {
            QVERIFY(server.waitForRequests(1));
            // The request has arrived by now; the pause lets the reply get under way, so the
            // cancellation hits a running stream.
            QTest::qWait(100);
            closing = true;
        }
        QCOMPARE(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto [message, streamed] = call.get();
        // The flag reports that the reply came as a stream, and it must be set even though the
        // call ended in an error.
        QVERIFY(streamed);
        QVERIFY2(message.startsWith(error), qPrintable(message));
    }

    void meTellsWhetherAnswersStream_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("stream");
        QTest::newRow("offered") << QByteArray(R"({"username": "ann", "ask_stream": true})") << true;
        QTest::newRow("not said") << QByteArray(R"({"username": "ann"})") << false;
        // A string is not taken for a flag, whatever it says: just a JSON true switches streaming
        // on.
        QTest::newRow("not a flag") << QByteArray(R"({"username": "ann", "ask_stream": "yes"})") << false;
    }
    void meTellsWhetherAnswersStream() {
        QFETCH(QByteArray, body);
        QFETCH(bool, stream);
        RecordingHttpServer server;
        server.setResponse("/me", 200, body);
        const auto me = client::ServiceClient(server.url()).withToken(QStringLiteral("t")).account();
        QVERIFY(me.ok());
        QCOMPARE(me.value().askStream, stream);
        // The name is checked in every row, so an absent or odd flag must not spoil the rest of
        // the account.
        QCOMPARE(me.value().username, QStringLiteral("ann"));
    }

private:
    std::unique_ptr<test::TempDataDir> m_dir;
};

// No application object is created, so these tests cannot rely on posted events; the client calls
// block and return their result directly.
QTEST_APPLESS_MAIN(TestAnswerStream)
#include "test_answer_stream.moc"
