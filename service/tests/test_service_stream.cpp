// Streamed transcription on the real service: audio sent in chunks while it is spoken, the words
// heard so far and the final text coming back as server-sent events.
#include "ServiceProcess.h"

#include "core/client/ServiceClient.h"

#include <httplib.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using lectaro::svctest::ConfigFile;
using lectaro::svctest::ServiceProcess;
using lectaro::svctest::speechWav;
using lectaro::util::Json;

namespace {

const QString kAlice = QStringLiteral("alice");
const QString kPassword = QStringLiteral("correct horse battery");
const QStringList kListeners{QStringLiteral("bob"), QStringLiteral("carol"), QStringLiteral("dan")};
const QString kSentence = QStringLiteral("What is the difference between mitosis and meiosis in the cells of animals?");
const QByteArray kPcmHeaders = "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n";
constexpr int kWaitMs = 60'000; // only catches a hang: every wait ends on what it waits for

// The samples of a WAV file made by sox (its "data" chunk runs to the end).
QByteArray pcmOf(const QByteArray& wav) {
    // The search starts behind the 12 bytes of "RIFF", the file size and "WAVE". The 8 bytes
    // skipped after a match are the chunk's name and its four-byte length. That length is not
    // read: whatever follows is taken as samples.
    const qsizetype data = wav.indexOf("data", 12);
    return data < 0 ? QByteArray() : wav.mid(data + 8);
}

struct Event {
    QString name;
    QString text; // "text" of partial and final, "error" of error
};

// A raw HTTP/1.1 connection that sends a request body in chunks as the test decides and reads
// the answer as it comes.
class StreamClient {
public:
    // This only starts connecting. connected() waits for the result and comes before the first
    // request in the tests.
    explicit StreamClient(quint16 port) { m_socket.connectToHost(QStringLiteral("127.0.0.1"), port); }

    bool connected() { return m_socket.waitForConnected(kWaitMs); }

    // Blocks until the socket has handed its whole buffer to the system, since no event loop runs
    // to do it in the background. A connection that fails meanwhile ends the loop without a word;
    // the test sees it at its next read.
    void send(const QByteArray& bytes) {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(kWaitMs)) {
        }
    }
    // Opens the request and leaves its body to chunk() and end(), so a test can look at the answer
    // while the body is still unfinished. An empty token leaves the Authorization line out
    // altogether.
    void head(const QString& token, const QByteArray& headers = kPcmHeaders,
              const QByteArray& target = "/api/transcribe/stream") {
        QByteArray head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.isEmpty())
            head += "Authorization: Bearer " + token.toUtf8() + "\r\n";
        send(head + headers + "\r\n");
    }
    // The size goes out in hexadecimal: 3001 bytes become "bb9", the data and a CRLF. Empty data
    // would give "0\r\n\r\n", exactly what end() sends, and so finish the body; callers pass at
    // least one byte.
    void chunk(const QByteArray& data) { send(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n"); }
    void end() { send("0\r\n\r\n"); }
    // Drops the connection at once, with no closing chunk: this is how a client that leaves in the
    // middle of a stream looks to the service.
    void abort() { m_socket.abort(); }

    // Reads until `done` holds for what has arrived; false when the connection closed first.
    bool readUntil(const std::function<bool()>& done) {
        // What came while writing is in the socket's buffer already.
        m_received += m_socket.readAll();
        // The condition is tried before the first wait, because the answer may have arrived whole
        // already. Waiting then would last until more data came or the time ran out.
        while (!done()) {
            // A failed wait means a closed connection or kWaitMs gone by. The last bytes may have
            // come together with the close, so they are read and the condition is asked once more
            // before giving up.
            if (!m_socket.waitForReadyRead(kWaitMs)) {
                m_received += m_socket.readAll();
                return done();
            }
            m_received += m_socket.readAll();
        }
        return true;
    }
    bool readHead() {
        return readUntil([this] { return m_received.contains("\r\n\r\n"); });
    }
    // Holds as soon as an event of this name has come at any time on this connection, not just
    // since the last call. The events are parsed anew from the start after each arrival.
    bool readEvent(const QString& name) {
        return readUntil([this, name] {
            const auto all = events();
            return std::any_of(all.begin(), all.end(), [&name](const Event& e) { return e.name == name; });
        });
    }
    // Reads a whole answer with a Content-Length.
    bool readAnswer() {
        // Complete means head, blank line and as many bytes as Content-Length says: with the blank
        // line found at 120 and a length of 30, 154 bytes are needed. The 16 skipped characters
        // are "Content-Length: " itself. An event stream, being chunked, has no such header, so
        // this would return false there once the connection closes or the wait runs out.
        return readUntil([this] {
            const qsizetype end = m_received.indexOf("\r\n\r\n");
            const qsizetype at = m_received.indexOf("Content-Length: ");
            return end >= 0 && at >= 0 && m_received.size() >= end + 4 + m_received.mid(at + 16).split('\r')[0].toInt();
        });
    }

    // The status code is the three characters behind the nine of "HTTP/1.1 "; -1 stands for no
    // answer yet. It is the first answer's status even after a second request on the same
    // connection.
    int status() const { return m_received.startsWith("HTTP/1.1 ") ? m_received.mid(9, 3).toInt() : -1; }
    // Keeps the CRLF of the last header line but not the blank line. Meaningful only once the head
    // has arrived whole, so a read call comes first.
    QByteArray headers() const { return m_received.left(m_received.indexOf("\r\n\r\n") + 2); }
    QByteArray body() const {
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : m_received.mid(end + 4);
    }
    QString detail() const { return Json::parse(body()).value_or(Json())[u"detail"].toString(); }

    // The events of a chunked event stream that have arrived whole.
    QList<Event> events() const {
        // First the chunked encoding is undone, then the joined bytes are read as events: the two
        // steps are separate because a chunk need not end where an event does.
        QByteArray stream;
        QByteArray rest = body();
        for (;;) {
            const qsizetype lf = rest.indexOf("\r\n");
            bool ok = false;
            const qsizetype size = lf < 0 ? 0 : rest.left(lf).toLongLong(&ok, 16);
            // Stops at a size line that is missing or unreadable, at the closing chunk of size 0,
            // and at a chunk still on its way. For "5\r\nhello\r\n" the line end is at 1, so 1 + 2
            // + 5 + 2 = 10 bytes must be there before the chunk counts.
            if (!ok || size == 0 || rest.size() < lf + 2 + size + 2)
                break;
            stream += rest.mid(lf + 2, size);
            rest = rest.mid(lf + 2 + size + 2);
        }
        QList<Event> out;
        // An "event: " line opens a new entry and a "data: " line fills the latest one; blank
        // lines and data ahead of any event are passed over.
        for (const QByteArray& block : stream.split('\n')) {
            if (block.startsWith("event: "))
                out.push_back(Event{QString::fromUtf8(block.mid(7)), {}});
            else if (block.startsWith("data: ") && !out.isEmpty()) {
                const Json data = Json::parse(block.mid(6)).value_or(Json());
                out.back().text = data.contains(u"error") ? data[u"error"].toString() : data[u"text"].toString();
            }
        }
        // An event counts once its blank line has come.
        if (!out.isEmpty() && !stream.endsWith("\n\n"))
            out.pop_back();
        return out;
    }
    QByteArray received() const { return m_received; }

private:
    QTcpSocket m_socket;
    // All bytes since the connection was made, never cleared. The accessors parse it from its
    // beginning, and a test that sends a second request has to remember where the first answer
    // ended.
    QByteArray m_received;
};

QByteArray settings(const Json& json) {
    // The request body starts with one line of JSON settings; the line feed marks its end, and the
    // samples follow directly behind it.
    return json.dump() + "\n";
}

} // namespace

class TestServiceStream : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void meOffersStreamingOnlyWithSphinx_data();
    void meOffersStreamingOnlyWithSphinx();
    void partialWordsComeWhileSpeakingThenTheFinalText();
    void chunkFramingVariants_data();
    void chunkFramingVariants();
    void refusesBeforeTheStream_data();
    void refusesBeforeTheStream();
    void endsWithAnErrorEvent_data();
    void endsWithAnErrorEvent();
    void oneAtATimeAndALeavingClientFreesItsDecoder();
    void streamsTakeTurnsOnlyForTheAudioThatCame();
    void stoppingServiceEndsAStreamWithAnError();

private:
    quint16 port() const { return m_service->port(); }

    // Declared ahead of the services, so it is destroyed after the one that was started with its
    // path.
    std::unique_ptr<ConfigFile> m_config;
    std::unique_ptr<ServiceProcess> m_service; // sphinx: one decoder (and one kept for short clips)
    std::unique_ptr<ServiceProcess> m_openai;  // the upstream engine: no streaming
    // Alice's token from m_service. Tests that talk to another service log in there for a token of
    // its own.
    QString m_token;
    QByteArray m_wav;
    // m_wav without its header, 32000 bytes to the second. The tests cut their chunks from it.
    QByteArray m_pcm;
    QTemporaryDir m_dir;
};

void TestServiceStream::initTestCase() {
    QString error;
    m_wav = speechWav(m_dir.path(), kSentence, &error);
    QVERIFY2(!m_wav.isEmpty(), qPrintable(error));
    m_pcm = pcmOf(m_wav);
    QVERIFY(m_pcm.size() > 3 * 32000);

    m_config = std::make_unique<ConfigFile>(R"({"speech_decoders": 1, "decoder_wait_seconds": 2})");
    m_service = std::make_unique<ServiceProcess>(QStringList{"--config", m_config->path()});
    QVERIFY(m_service->addUser(kAlice, kPassword));
    for (const QString& name : kListeners)
        QVERIFY(m_service->addUser(name, kPassword));
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    const auto login = lectaro::client::ServiceClient(m_service->url()).login(kAlice, kPassword);
    QVERIFY(login.ok());
    m_token = login.value().token;

    m_openai = std::make_unique<ServiceProcess>(
        QStringList{}, QMap<QString, QString>{{"LECTARO_TRANSCRIBE_ENGINE", "openai"},
                                              {"LECTARO_UPSTREAM_URL", "http://127.0.0.1:9/v1/"}});
    QVERIFY(m_openai->addUser(kAlice, kPassword));
    QVERIFY2(m_openai->start(), qPrintable(m_openai->failure()));
}

void TestServiceStream::cleanupTestCase() {
    // Both pointers may still be null here: a failed check leaves initTestCase() early, and Qt
    // Test calls this function all the same.
    if (m_openai)
        QCOMPARE(m_openai->stop(SIGTERM), 0);
    if (m_service) {
        // SIGTERM must lead to an orderly exit with code 0. The log is searched after the stop,
        // when it covers all the tests; "mitosis" is a word of kSentence, which several of them
        // had transcribed.
        QCOMPARE(m_service->stop(SIGTERM), 0);
        // Lecture text never reaches the log.
        QVERIFY(!m_service->output().contains("mitosis"));
    }
}

void TestServiceStream::meOffersStreamingOnlyWithSphinx_data() {
    QTest::addColumn<bool>("sphinx");
    QTest::newRow("sphinx") << true;
    QTest::newRow("openai") << false;
}

void TestServiceStream::meOffersStreamingOnlyWithSphinx() {
    QFETCH(bool, sphinx);
    ServiceProcess& service = sphinx ? *m_service : *m_openai;
    const auto login = lectaro::client::ServiceClient(service.url()).login(kAlice, kPassword);
    QVERIFY(login.ok());
    httplib::Client client(service.url().toStdString());
    const auto reply = client.Get("/me", {{"Authorization", "Bearer " + login.value().token.toStdString()}});
    QVERIFY(reply && reply->status == 200);
    const Json me = Json::parse(QByteArray::fromStdString(reply->body)).value_or(Json());
    QCOMPARE(me.contains(u"transcribe_stream"), sphinx);
    if (sphinx)
        QCOMPARE(me[u"transcribe_stream"].toBool(), true);
    // The offline model says which languages it hears; a remote engine hears what its server does.
    QCOMPARE(me.contains(u"transcribe_languages"), sphinx);
    if (sphinx)
        QCOMPARE(me[u"transcribe_languages"].toStringList(), QStringList{"en"});
}

void TestServiceStream::partialWordsComeWhileSpeakingThenTheFinalText() {
    const auto whole = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(m_wav, "en");
    QVERIFY(whole.ok());
    QVERIFY(!whole.value().text.isEmpty());

    StreamClient client(port());
    QVERIFY(client.connected());
    client.head(m_token);
    client.chunk(settings(Json(lectaro::util::JsonObject{{"language", "en"}, {"prompt", "Lecture."}})));
    // Pieces of an odd size: samples are split between chunks.
    constexpr int kPiece = 3001;
    const qsizetype twoThirds = m_pcm.size() * 2 / 3;
    qsizetype sent = 0;
    for (; sent < twoThirds; sent += kPiece)
        client.chunk(m_pcm.mid(sent, kPiece));
    QVERIFY2(client.readEvent("partial"), client.received().constData());
    QCOMPARE(client.status(), 200);
    QVERIFY(client.headers().contains("Content-Type: text/event-stream"));
    QVERIFY(client.headers().contains("Cache-Control: no-cache"));
    for (const Event& event : client.events())
        QCOMPARE(event.name, QStringLiteral("partial"));

    for (; sent < m_pcm.size(); sent += kPiece)
        client.chunk(m_pcm.mid(sent, kPiece));
    client.end();
    QVERIFY2(client.readEvent("final"), client.received().constData());
    const QList<Event> events = client.events();
    QCOMPARE(events.back().name, QStringLiteral("final"));
    QCOMPARE(events.back().text, whole.value().text);
    for (qsizetype i = 0; i + 1 < events.size(); ++i) {
        QCOMPARE(events[i].name, QStringLiteral("partial"));
        QVERIFY(!events[i].text.isEmpty());
        if (i > 0)
            QVERIFY2(events[i].text != events[i - 1].text, qPrintable(events[i].text));
    }
    // The whole body was read: the connection serves the next request.
    QVERIFY(client.readUntil([&client] { return client.received().endsWith("0\r\n\r\n"); }));
    StreamClient& same = client;
    const qsizetype before = same.received().size();
    same.send("GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + m_token.toUtf8() + "\r\n\r\n");
    QVERIFY(same.readUntil([&] { return same.received().mid(before).contains("transcribe_stream"); }));
}

void TestServiceStream::chunkFramingVariants_data() {
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::addColumn<QByteArray>("extension");
    QTest::addColumn<QByteArray>("trailers");
    QTest::addColumn<bool>("byteByByte");
    QTest::newRow("plain") << QByteArray("\r\n") << QByteArray() << QByteArray() << false;
    QTest::newRow("extensions and trailers")
        << QByteArray("\r\n") << QByteArray(";piece=audio") << QByteArray("X-Checksum: 1\r\n") << false;
    QTest::newRow("bare line feeds") << QByteArray("\n") << QByteArray() << QByteArray() << false;
    QTest::newRow("one byte at a time") << QByteArray("\r\n") << QByteArray() << QByteArray() << true;
}

void TestServiceStream::chunkFramingVariants() {
    QFETCH(QByteArray, lineEnd);
    QFETCH(QByteArray, extension);
    QFETCH(QByteArray, trailers);
    QFETCH(bool, byteByByte);
    // The odd lengths leave half a sample at the end, which must not keep the final text from
    // coming. The byte-by-byte row takes 4001 bytes, about an eighth of a second, to keep the
    // number of writes small.
    const QByteArray audio = m_pcm.left(byteByByte ? 4001 : 64001);
    QByteArray body;
    const auto chunk = [&](const QByteArray& data) {
        // With the extension a chunk of 1000 bytes starts "3e8;piece=audio" and the line end. Size
        // line and data are both closed by the row's own line end.
        body += QByteArray::number(data.size(), 16) + extension + lineEnd + data + lineEnd;
    };
    chunk(settings(Json(lectaro::util::JsonObject{})));
    for (qsizetype at = 0; at < audio.size(); at += 1000)
        chunk(audio.mid(at, 1000));
    // The closing chunk is "0", then the trailers, which bring their own line ends, then an empty
    // line. Without trailers the two line ends follow each other directly.
    body += "0" + lineEnd + trailers + lineEnd;
    StreamClient client(port());
    QVERIFY(client.connected());
    client.head(m_token);
    if (byteByByte) {
        // Separate writes make it likely that size lines, settings and samples reach the service
        // in fragments, so its parser has to carry its state from one read to the next.
        for (const char c : body)
            client.send(QByteArray(1, c));
    } else {
        client.send(body);
    }
    // Only the arrival of the final event is checked, not its words: the audio is cut off after
    // two seconds or less.
    QVERIFY2(client.readEvent("final"), client.received().constData());
    QCOMPARE(client.status(), 200);
}

void TestServiceStream::refusesBeforeTheStream_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<QByteArray>("firstChunk");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    const QByteArray stream = "/api/transcribe/stream";
    const QByteArray en = "{\"language\": \"en\"}\n";
    QTest::newRow("no token") << stream << kPcmHeaders << false << en << 401 << "Not authenticated";
    QTest::newRow("not chunked") << stream
                                 << QByteArray("Content-Type: application/octet-stream\r\nContent-Length: 0\r\n")
                                 << true << QByteArray() << 400 << "Transfer-Encoding: chunked";
    QTest::newRow("not PCM") << stream << QByteArray("Content-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n")
                             << true << en << 400 << "application/octet-stream";
    QTest::newRow("settings not JSON") << stream << kPcmHeaders << true << QByteArray("language=en\n") << 400
                                       << "JSON object";
    QTest::newRow("setting not text") << stream << kPcmHeaders << true << QByteArray("{\"language\": 5}\n") << 400
                                      << "\"language\" must be text";
    QTest::newRow("settings line over 80 KB")
        << stream << kPcmHeaders << true << "{\"prompt\": \"" + QByteArray(81 * 1024, 'a') + "\"}\n"
        << 413 << "larger than 80 KB";
    // The context is one byte over its own limit, 65537 bytes, while the whole line stays well
    // under 80 KB (81920). So it is the context's limit that must answer, not the line's.
    QTest::newRow("context over 64 KB") << stream << kPcmHeaders << true
                                        << "{\"context\": \"" + QByteArray(64 * 1024 + 1, 'a') + "\"}\n"
                                        << 413 << "larger than 64 KB";
    QTest::newRow("language without a model")
        << stream << kPcmHeaders << true << QByteArray("{\"language\": \"fr\"}\n") << 422 << "No speech model";
    QTest::newRow("chunked body elsewhere")
        << QByteArray("/api/transcribe") << kPcmHeaders << true << en << 411 << "Content-Length";
}

void TestServiceStream::refusesBeforeTheStream() {
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(bool, withToken);
    QFETCH(QByteArray, firstChunk);
    QFETCH(int, status);
    QFETCH(QString, detail);
    StreamClient client(port());
    QVERIFY(client.connected());
    client.head(withToken ? m_token : QString(), headers, target);
    // The row without chunked encoding has an empty first chunk and sends none; chunk() would turn
    // it into a closing chunk.
    if (!firstChunk.isEmpty())
        client.chunk(firstChunk);
    // The refusal must be an ordinary answer with a length and a JSON body, not an event stream.
    // In the chunked rows the body is never closed, so the service has to answer without waiting
    // for its end.
    QVERIFY2(client.readAnswer(), client.received().constData());
    QCOMPARE(client.status(), status);
    // The table holds just the telling part of each message, so the wording around it is free to
    // change.
    QVERIFY2(client.detail().contains(detail), qPrintable(client.detail()));
}

void TestServiceStream::endsWithAnErrorEvent_data() {
    QTest::addColumn<QByteArray>("audio");
    QTest::addColumn<QByteArray>("raw"); // sent as it is after the audio's chunks
    QTest::addColumn<QString>("error");
    // Zero samples are silence. At 32000 bytes a second this is 61 s, one more than allowed.
    QTest::newRow("over 60 s of audio") << QByteArray(61 * 32000, '\0') << QByteArray()
                                        << "The recording is longer than 60 s";
    // "zz" stands where the next chunk's size should be and is no hexadecimal number.
    QTest::newRow("broken chunk framing") << QByteArray(32000, '\0') << QByteArray("zz\r\n")
                                          << "The request body's chunked transfer encoding is malformed";
    // The client stops sending: after 10 s the service ends the request.
    QTest::newRow("no audio for 10 s") << QByteArray(32000, '\0') << QByteArray() << "No audio arrived for 10 s";
}

void TestServiceStream::endsWithAnErrorEvent() {
    QFETCH(QByteArray, audio);
    QFETCH(QByteArray, raw);
    QFETCH(QString, error);
    StreamClient client(port());
    QVERIFY(client.connected());
    client.head(m_token);
    client.chunk(settings(Json(lectaro::util::JsonObject{})));
    for (qsizetype at = 0; at < audio.size(); at += 32000)
        client.chunk(audio.mid(at, 32000));
    if (!raw.isEmpty())
        client.send(raw);
    QVERIFY2(client.readEvent("error"), client.received().constData());
    // The stream was accepted before things went wrong, so the status stays 200 and the failure
    // can only be told as an event.
    QCOMPARE(client.status(), 200);
    const QList<Event> events = client.events();
    QCOMPARE(events.back().text, error);
    // An error takes the place of the final text: a client must not get both.
    QVERIFY(std::none_of(events.begin(), events.end(), [](const Event& e) { return e.name == "final"; }));
    // The answer ends and, the body not read to its end, so does the connection.
    QVERIFY(!client.readUntil([] { return false; }));
    QVERIFY(client.received().endsWith("0\r\n\r\n"));
}

void TestServiceStream::oneAtATimeAndALeavingClientFreesItsDecoder() {
    // Opens a stream once the user's slot and a decoder are free: a stream left by its client
    // frees them as soon as the service notices, which the next attempt waits for.
    const auto openStream = [this](std::unique_ptr<StreamClient>& client) {
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            client = std::make_unique<StreamClient>(port());
            if (!client->connected())
                return false;
            client->head(m_token);
            client->chunk(settings(Json(lectaro::util::JsonObject{{"language", "en-US"}})));
            client->chunk(m_pcm.left(32000));
            if (!client->readHead())
                return false;
            if (client->status() == 200 || deadline.hasExpired())
                return client->status() == 200;
            QTest::qWait(50);
        }
    };
    // More streams are left behind than the service has decoders: each one left must give its
    // decoder and the user's slot back.
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<StreamClient> first;
        QVERIFY2(openStream(first), first ? first->received().constData() : "no connection");
        if (round == 0) {
            // The user's slot is taken, for streams and whole recordings alike.
            StreamClient other(port());
            QVERIFY(other.connected());
            other.head(m_token);
            other.chunk(settings(Json(lectaro::util::JsonObject{})));
            QVERIFY(other.readAnswer());
            QCOMPARE(other.status(), 429);
            QVERIFY(other.headers().contains("Retry-After: 1"));
            const auto whole =
                lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(m_wav, "en");
            QVERIFY(!whole.ok());
        }
        first->abort();
    }
    // The decoder and the slot are free again: a whole stream is transcribed.
    std::unique_ptr<StreamClient> next;
    QVERIFY2(openStream(next), next ? next->received().constData() : "no connection");
    next->chunk(m_pcm.mid(32000));
    next->end();
    QVERIFY2(next->readEvent("final"), next->received().constData());
    QVERIFY(!next->events().back().text.isEmpty());
}

void TestServiceStream::streamsTakeTurnsOnlyForTheAudioThatCame() {
    // The service has one turn for long recordings and one more: three streams spoken at once
    // and a recording sent beside them are all served, as a stream needs a turn only to decode
    // the audio that has come, and never takes the decoder kept for short clips.
    const auto whole = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(m_wav, "en");
    QVERIFY(whole.ok());
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (const QString& name : kListeners) {
        const auto login = lectaro::client::ServiceClient(m_service->url()).login(name, kPassword);
        QVERIFY(login.ok());
        clients.push_back(std::make_unique<StreamClient>(port()));
        QVERIFY(clients.back()->connected());
        clients.back()->head(login.value().token);
        clients.back()->chunk(settings(Json(lectaro::util::JsonObject{{"language", "en"}})));
    }
    // The audio goes as it is spoken, a tenth of a second at a time to each.
    constexpr qsizetype kPiece = 3200;
    const auto start = std::chrono::steady_clock::now();
    std::future<lectaro::client::Result<lectaro::client::TranscribeReply>> recording;
    for (qsizetype at = 0; at < m_pcm.size(); at += kPiece) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at / 32));
        for (const auto& client : clients)
            client->chunk(m_pcm.mid(at, kPiece));
        if (at == 10 * kPiece) {
            recording = std::async(std::launch::async, [this] {
                return lectaro::client::ServiceClient(m_service->url()).withToken(m_token).transcribe(m_wav, "en");
            });
        }
    }
    for (const auto& client : clients)
        client->end();
    for (const auto& client : clients) {
        QVERIFY2(client->readEvent("final"), client->received().left(400).constData());
        QCOMPARE(client->status(), 200);
        QCOMPARE(client->events().back().text, whole.value().text);
    }
    const auto beside = recording.get();
    QVERIFY2(beside.ok(), qPrintable(beside.ok() ? QString() : beside.error()));
    QCOMPARE(beside.value().text, whole.value().text);
}

void TestServiceStream::stoppingServiceEndsAStreamWithAnError() {
    ServiceProcess service;
    QVERIFY(service.addUser(kAlice, kPassword));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::client::ServiceClient(service.url()).login(kAlice, kPassword);
    QVERIFY(login.ok());
    StreamClient client(service.port());
    QVERIFY(client.connected());
    client.head(login.value().token);
    client.chunk(settings(Json(lectaro::util::JsonObject{})));
    client.chunk(m_pcm.left(32000));
    QVERIFY2(client.readHead(), client.received().constData());
    QCOMPARE(client.status(), 200);
    QCOMPARE(service.stop(SIGTERM), 0);
    QVERIFY2(client.readEvent("error"), client.received().constData());
    QCOMPARE(client.events().back().text, QStringLiteral("The service is stopping"));
}

// Runs on a QCoreApplication: sockets and processes work, and no display is needed.
QTEST_GUILESS_MAIN(TestServiceStream)
#include "test_service_stream.moc"
