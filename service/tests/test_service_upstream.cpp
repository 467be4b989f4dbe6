// lectaro-service and its language-model upstream: a stop while the upstream hangs, and upstream
// text that names the service's own keys.

#include "ServiceProcess.h"

#include "core/client/ServiceClient.h"
#include "support/RecordingHttpServer.h"

#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <signal.h>

#include <functional>
#include <future>
#include <memory>

using lectaro::svctest::ServiceProcess;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

namespace {

const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse battery");
// Distinct keys for the chat server and the transcription server (the same stand-in, two paths).
const QByteArray kAskKey = "sk-ask-4f9Qz7LmX2pR8tVw1KdE6hJc3";
const QByteArray kTranscribeKey = "gsk_tr-8Hn2Wq5Zp0Yx7Lc4Vb9Ms1Ta6";

QMap<QString, QString> upstreamEnvironment(const RecordingHttpServer& upstream) {
    return {{"LECTARO_TRANSCRIBE_ENGINE", "openai"},
            {"LECTARO_UPSTREAM_URL", upstream.url() + "/v1"},
            {"LECTARO_UPSTREAM_API_KEY", QString::fromLatin1(kAskKey)},
            {"LECTARO_TRANSCRIBE_URL", upstream.url() + "/tv1"},
            {"LECTARO_TRANSCRIBE_API_KEY", QString::fromLatin1(kTranscribeKey)}};
}

// Half a second of silence as a 16 kHz mono 16-bit WAV.
QByteArray silentWav() {
    auto le = [](quint32 value, int bytes) {
        QByteArray out;
        for (int i = 0; i < bytes; ++i)
            out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    const QByteArray samples(16000, '\0');
    const QByteArray fmt = le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2);
    const QByteArray body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(samples.size(), 4) + samples;
    return "RIFF" + le(body.size(), 4) + body;
}

JsonArray question() {
    return JsonArray{JsonObject{{"role", "user"}, {"content", "What is entropy?"}}};
}

// What the client of a route sees, over a raw connection: the status and the whole body.
struct Answer {
    int status = -1; // -1: no HTTP answer
    QByteArray body;
};

// `received` (for a streamed answer) sees the body so far each time more of it arrives.
Answer callRoute(const QString& route, const QString& base, const QString& token,
                 const std::function<void(const QByteArray&)>& received = {}) {
    httplib::Client client(base.toStdString());
    client.set_read_timeout(120);
    const httplib::Headers headers{{"Authorization", "Bearer " + token.toStdString()}};
    if (route == "transcription") {
        const httplib::MultipartFormDataItems form{{"language", "en", "", ""},
                                                   {"audio", silentWav().toStdString(), "audio.wav", "audio/wav"}};
        const httplib::Result result = client.Post("/api/transcribe", headers, form);
        return result ? Answer{result->status, QByteArray::fromStdString(result->body)} : Answer{};
    }
    const Json body(JsonObject{{"model", "m"}, {"messages", question()}, {"stream", route == "ask streamed"}});
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/ask";
    request.headers = headers;
    request.headers.emplace("Content-Type", "application/json");
    request.body = body.dump().toStdString();
    Answer answer;
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        answer.body.append(data, static_cast<qsizetype>(size));
        if (received)
            received(answer.body);
        return true;
    };
    const httplib::Result result = client.send(request);
    if (result)
        answer.status = result->status;
    return answer;
}

QByteArray delta(const QByteArray& text) {
    return "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"" + text + "\"}}]}\n\n";
}

// The error a client reads: a JSON error's detail, or the message of a stream's error event.
QString errorOf(const Answer& answer) {
    if (const auto json = Json::parse(answer.body); json && json->isObject())
        return (*json)[u"detail"].toString();
    for (const QByteArray& line : answer.body.split('\n')) {
        if (!line.startsWith("data: "))
            continue;
        const auto event = Json::parse(line.mid(6));
        if (event && !(*event)[u"error"].isNull())
            return (*event)[u"error"][u"message"].toString();
    }
    return {};
}

// Pieces of the keys long enough to give one away, found in `text`.
QByteArrayList keyPiecesIn(const QByteArray& text) {
    QByteArrayList found;
    for (const QByteArray& key : {kAskKey, kTranscribeKey}) {
        for (qsizetype i = 0; i + 6 <= key.size(); ++i) {
            if (text.contains(key.mid(i, 6)))
                found << key.mid(i, 6);
        }
    }
    return found;
}

// Threads of the process that take SIGTERM (do not block it).
int threadsTakingSigterm(qint64 pid) {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + "/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigBlk:") &&
                !(line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGTERM - 1))))
                ++count;
        }
    }
    return count;
}

} // namespace

class TestServiceUpstream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void stopsBesideThreadsOfLibraries_data();
    void stopsBesideThreadsOfLibraries();
    void stopEndsHungUpstreamCalls_data();
    void stopEndsHungUpstreamCalls();
    void upstreamTextNeverCarriesTheKeys_data();
    void upstreamTextNeverCarriesTheKeys();

private:
    RecordingHttpServer m_upstream;
    std::unique_ptr<ServiceProcess> m_service;
    QString m_token;
};

void TestServiceUpstream::initTestCase() {
    QVERIFY(m_upstream.isListening());
    m_service = std::make_unique<ServiceProcess>(QStringList{}, upstreamEnvironment(m_upstream));
    QVERIFY(m_service->addUser(kUser, kPassword));
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    const auto login = lectaro::client::ServiceClient(m_service->url()).login(kUser, kPassword);
    QVERIFY(login.ok());
    m_token = login.value().token;
}

void TestServiceUpstream::cleanupTestCase() {
    if (!m_service)
        return;
    QCOMPARE(m_service->stop(SIGTERM), 0);
    const QByteArrayList leaked = keyPiecesIn(m_service->output());
    QVERIFY2(leaked.isEmpty(), leaked.join(' ').constData());
}

void TestServiceUpstream::stopsBesideThreadsOfLibraries_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestServiceUpstream::stopsBesideThreadsOfLibraries() {
    // A library may start threads before main, which the service's signal mask never reaches;
    // a stop signal that lands on one must still stop the service cleanly.
    QFETCH(int, signal);
    ServiceProcess service({}, {{"LD_PRELOAD", LECTARO_EARLY_THREAD_LIB}});
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QVERIFY2(threadsTakingSigterm(service.pid()) > 0, "the preloaded library started no thread");
    QCOMPARE(service.stop(signal), 0);
    QVERIFY2(service.output().contains(signal == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT"),
             service.output().constData());
    QVERIFY(service.output().contains("lectaro-service stopped"));
}

void TestServiceUpstream::stopEndsHungUpstreamCalls_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QByteArray>("written"); // what the upstream writes before it hangs
    QTest::addColumn<int>("status");         // what the waiting client gets
    QTest::newRow("ask") << "ask" << QByteArray() << 503;
    // Once the answer has begun (its head went out at once), the failure is an error event.
    QTest::newRow("ask streamed") << "ask streamed" << QByteArray() << 200;
    QTest::newRow("ask streamed, upstream hangs mid-answer") << "ask streamed" << delta("Part of it") << 200;
    QTest::newRow("openai transcription") << "transcription" << QByteArray() << 503;
}

void TestServiceUpstream::stopEndsHungUpstreamCalls() {
    QFETCH(QString, route);
    QFETCH(QByteArray, written);
    QFETCH(int, status);
    RecordingHttpServer upstream;
    RecordingHttpServer::Response hanging = RecordingHttpServer::Response::silent();
    if (!written.isEmpty()) {
        hanging = RecordingHttpServer::Response{};
        hanging.contentType = "text/event-stream";
        hanging.body = written;
        hanging.streamChunk = delta(" never sent");
        hanging.streamIntervalMs = 3'600'000;
    }
    upstream.setDefaultResponse(hanging);
    ServiceProcess service({}, upstreamEnvironment(upstream));
    QVERIFY(service.addUser(kUser, kPassword));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::client::ServiceClient(service.url()).login(kUser, kPassword);
    QVERIFY(login.ok());

    const QString url = service.url();
    const QString token = login.value().token;
    auto firstPiece = std::make_shared<std::promise<void>>();
    auto waiting = std::async(std::launch::async, [=] {
        bool told = false;
        return callRoute(route, url, token, [&](const QByteArray& soFar) {
            if (!told && soFar.contains("Part of it")) {
                told = true;
                firstPiece->set_value();
            }
        });
    });
    QVERIFY2(upstream.waitForRequests(1, 15000), "the service never called its upstream");
    if (!written.isEmpty())
        QVERIFY2(firstPiece->get_future().wait_for(std::chrono::seconds(15)) == std::future_status::ready,
                 "the upstream's first piece never reached the client");

    // The upstream would hold the call for the whole upstream timeout (60 s); stopping must not.
    QElapsedTimer stopping;
    stopping.start();
    QCOMPARE(service.stop(SIGTERM, 30000), 0);
    qInfo("SIGTERM with a hung upstream (%s): exit after %lld ms", QTest::currentDataTag(), stopping.elapsed());

    QCOMPARE(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Answer answer = waiting.get();
    QCOMPARE(answer.status, status);
    QCOMPARE(errorOf(answer), QString("The service is stopping"));
    if (route == "ask streamed") {
        // The stream's own error form, as for any upstream failure once the answer has begun: the
        // last event, after what the upstream had written.
        QVERIFY2(answer.body.endsWith("\n\n"), answer.body.constData());
        const QByteArray events = answer.body.chopped(2);
        const qsizetype lastStart = events.lastIndexOf("\n\n");
        const QByteArray last = lastStart < 0 ? events : events.mid(lastStart + 2);
        QVERIFY2(last.startsWith("data: "), answer.body.constData());
        const auto event = Json::parse(last.mid(6));
        QVERIFY2(event, answer.body.constData());
        QCOMPARE((*event)[u"error"][u"code"], Json(503));
        QCOMPARE((*event)[u"error"][u"message"].toString(), QString("The service is stopping"));
        QCOMPARE(answer.body.contains("Part of it"), !written.isEmpty());
    }
    QCOMPARE(upstream.requestCount(), 1);
}

void TestServiceUpstream::upstreamTextNeverCarriesTheKeys_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<RecordingHttpServer::Response>("response");
    QTest::addColumn<QString>("expected"); // the error the client reads, or "=" and the answer

    using Response = RecordingHttpServer::Response;
    const QByteArray askKeyJson = R"({"error": {"message": "Invalid API key )" + kAskKey +
                                  R"(. Find your keys at https://example.org/keys.", "type": "auth"}})";
    const QString askKeyMessage = "The language model server failed (HTTP 401): Invalid API key ***. Find your keys "
                                  "at https://example.org/keys.";
    for (const QString& route : QStringList{"ask", "ask streamed"}) {
        QTest::addRow("%s: key in the error", qPrintable(route))
            << route << Response::json(askKeyJson, 401) << askKeyMessage;
        QTest::addRow("%s: key cut short", qPrintable(route))
            << route
            << Response::json(R"({"error": {"message": "Incorrect API key provided: )" + kAskKey.left(12) +
                                  R"x(\u2026 (HTTP header Authorization)"}})x",
                              401)
            << "The language model server failed (HTTP 401): Incorrect API key provided: ***\u2026 (HTTP header "
               "Authorization)";
        Response plain =
            Response::json("bearer " + kAskKey + " refused; " + kTranscribeKey.left(10) + " unknown\n", 403);
        plain.contentType = "text/plain";
        QTest::addRow("%s: both keys in a text body", qPrintable(route))
            << route << plain << "The language model server failed (HTTP 403): bearer *** refused; *** unknown";
    }
    QTest::newRow("ask: key in a whole answer")
        << "ask"
        << Response::json(R"({"choices": [{"message": {"content": "You sent )" + kAskKey + R"( as your key."}}]})")
        << "=You sent *** as your key.";

    Response inStream;
    inStream.contentType = "text/event-stream";
    inStream.body.clear();
    inStream.pieces = {R"(data: {"choices": [{"index": 0, "delta": {"content": "Part"}}]})"
                       "\n\n",
                       R"(data: {"error": {"message": "key )" + kAskKey +
                           R"( was revoked"}})"
                           "\n\n"};
    QTest::newRow("ask streamed: key in an error event")
        << "ask streamed" << inStream << "The language model server failed: key *** was revoked";

    // A key split over the pieces of the answer, and text around it that only looks like one.
    Response split = inStream;
    split.pieces = {delta("Key: " + kAskKey.left(9)), delta(kAskKey.mid(9, 5)), delta(kAskKey.mid(14) + " sk-a"),
                    delta("s is short; \u00e9t\u00e9."), "data: [DONE]\n\n"};
    QTest::newRow("ask streamed: key split over pieces")
        << "ask streamed" << split << "=Key: *** sk-as is short; \u00e9t\u00e9.";

    Response transcribeKey =
        Response::json(R"({"error": {"message": "Invalid API Key: )" + kTranscribeKey + R"("}})", 401);
    QTest::newRow("transcription: key in the error")
        << "transcription" << transcribeKey << "The transcription server failed (HTTP 401): Invalid API Key: ***";
    QTest::newRow("transcription: key in the detail")
        << "transcription" << Response::json(R"({"detail": "no access for )" + kTranscribeKey.left(8) + R"(..."})", 401)
        << "The transcription server failed (HTTP 401): no access for ***...";
    QTest::newRow("transcription: key in the text")
        << "transcription" << Response::json(R"({"text": "token )" + kTranscribeKey + R"( heard"})")
        << "=token *** heard";
}

void TestServiceUpstream::upstreamTextNeverCarriesTheKeys() {
    QFETCH(QString, route);
    QFETCH(RecordingHttpServer::Response, response);
    QFETCH(QString, expected);
    m_upstream.clearRequests();
    m_upstream.setDefaultResponse(response);
    const qsizetype mark = m_service->output().size();

    QString seen;
    if (route == "transcription") {
        const auto result =
            lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(silentWav(), "en");
        seen = result.ok() ? "=" + result.value().text : result.error();
    } else {
        const auto result = route == "ask"
                                ? lectaro::client::ServiceClient(m_service->url()).withToken(m_token).ask(question())
                                : lectaro::client::ServiceClient(m_service->url())
                                      .withToken(m_token)
                                      .askStreaming(question(), [](const QString&) { return true; });
        seen = result.ok() ? "=" + result.value().content : result.error();
    }
    QCOMPARE(seen, expected);
    QCOMPARE(m_upstream.lastRequest().header("Authorization"),
             "Bearer " + (route == "transcription" ? kTranscribeKey : kAskKey));
    // The request's log line is out once the answer is; nothing of a key is in it.
    QVERIFY(m_service->waitForOutput(route == "transcription" ? "POST /api/transcribe " : "POST /api/ask ", mark));
    const QByteArrayList leaked = keyPiecesIn(m_service->output().mid(mark));
    QVERIFY2(leaked.isEmpty(), leaked.join(' ').constData());
}

QTEST_GUILESS_MAIN(TestServiceUpstream)
#include "test_service_upstream.moc"
