/*
 * Exercises apiCall over real HTTP exchanges: a test fills an ApiRequest, sends it, and then
 * checks both the ApiResult and what the recording server took down. The first half of the tests
 * pins the bytes that go out (method, headers, JSON or multipart body). The second half pins the
 * error text for bad statuses, unusable bodies, timeouts, oversized or slow replies and redirects.
 * Most tests script the server's answer first, then send through the call() helper, which points
 * the request at the current server. The server is shared state within one test run, so the answer
 * has to be set before the call, and the recorded requests read after it.
 */
#include "core/client/ApiRequest.h"
#include "core/config/ConfigStore.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QRegularExpression>
#include <QTest>

#include <future>
#include <thread>

using lectaro::client::apiCall;
using lectaro::client::ApiRequest;
using lectaro::client::ApiResult;
using lectaro::client::FilePart;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

using Request = RecordingHttpServer::Request;
using Response = RecordingHttpServer::Response;

// Both types are used as table columns: addColumn stores them and QFETCH takes them out again by
// type, which needs them known to Qt's meta-type system.
Q_DECLARE_METATYPE(std::optional<JsonObject>)
Q_DECLARE_METATYPE(lectaro::test::RecordingHttpServer::Response)

namespace {

// The boundary announced in the Content-Type header, checked for its shape.
QByteArray boundaryOf(const Request& request) {
    // A missing header, a different content type and a boundary of the wrong shape all give an
    // empty array, so callers test isEmpty() before using the result.
    const QByteArray contentType = request.header("Content-Type");
    const QByteArray prefix = "multipart/form-data; boundary=";
    if (!contentType.startsWith(prefix))
        return {};
    const QByteArray boundary = contentType.mid(prefix.size());
    // The accepted form is 16 fixed characters followed by 32 lowercase hex digits, 48 in all. The
    // anchors refuse quotes or further parameters after the boundary.
    static const QRegularExpression shape(QStringLiteral("^----FormBoundary[0-9a-f]{32}$"));
    return shape.match(QString::fromLatin1(boundary)).hasMatch() ? boundary : QByteArray();
}

// A small binary payload with the bytes a naive writer would mangle.
QByteArray binaryPayload() {
    // The explicit length 13 is needed because the literal holds NUL bytes; without it the array
    // would end after "RIFF". The result is 13 + 3000 = 3013 bytes and includes CRLF and "--", the
    // same characters that frame multipart parts, so a body cut or escaped at them would no longer
    // compare equal.
    return QByteArray("RIFF\0\r\n\xff\x00--\r\n", 13) + QByteArray(3000, '\x7f');
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each row of a
// table-driven one. Request counts therefore start at zero for a row, and an answer set in one row
// cannot reach the next.
class TestApiClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    // Qt Test pairs a slot ending in _data with the slot of the same name without the suffix: the
    // first builds the rows, the second runs once per row. Renaming one without the other breaks
    // the pair.
    void bodyModes_data();
    void bodyModes();
    void multipartDataFieldsThenFiles();
    void multipartWithOnlyFiles_data();
    void multipartWithOnlyFiles();
    void boundaryIsFreshEachCall();
    void authorizationOnlyForNonEmptyToken_data();
    void authorizationOnlyForNonEmptyToken();
    void noExtraBehaviourHeaders();
    void returnsParsedSuccessBody();
    void usesConfiguredServerWhenNoBaseGiven();

    void errorStatus_data();
    void errorStatus();
    void errorWithoutReasonPhrase();
    void successBodyNotJson_data();
    void successBodyNotJson();
    void unreachableServer_data();
    void unreachableServer();
    void serverThatNeverAnswers();
    void hostileReplies_data();
    void hostileReplies();
    void replyAtTheCapIsRead();
    void redirectsFail_data();
    void redirectsFail();
    void tokenNeverInMessage();
    void tokenWithLineBreakIsNotSent();
    void callsRunInParallel();

private:
    // Takes the request by value, so the caller's copy keeps its own baseUrl and can be sent
    // again. Any baseUrl already set is overwritten, which is why tests of other addresses use
    // apiCall directly.
    ApiResult call(ApiRequest request) {
        request.baseUrl = m_server->url();
        return apiCall(request);
    }

    // Holds a server from init() to cleanup(); handlers and worker threads that use it must be
    // finished before cleanup() resets it.
    std::unique_ptr<RecordingHttpServer> m_server;
};

// A failed check here makes Qt Test skip the test function, so a server that could not listen is
// reported once, here, and not as a misleading connection error.
void TestApiClient::init() {
    m_server = std::make_unique<RecordingHttpServer>();
    QVERIFY(m_server->isListening());
}

void TestApiClient::cleanup() {
    m_server.reset();
}

// The method follows from whether data is present, not from whether it has members: std::nullopt
// gives a GET, while an empty object is still a value and gives a POST with the two bytes "{}".
void TestApiClient::bodyModes_data() {
    QTest::addColumn<std::optional<JsonObject>>("data");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("no data: GET without body")
        << std::optional<JsonObject>() << QByteArray("GET") << QByteArray() << QByteArray();
    QTest::newRow("empty data: POST {}") << std::optional<JsonObject>(JsonObject{}) << QByteArray("POST")
                                         << QByteArray("{}") << QByteArray("application/json");
    QTest::newRow("data in order, ASCII escapes")
        << std::optional<JsonObject>(JsonObject{{"username", "Jos\u00e9"},
                                                {"password", "p\u00e4ss \"q\" \u4e2d"},
                                                {"n", 4},
                                                {"list", Json(JsonArray{true, nullptr})}})
        << QByteArray("POST")
        << QByteArray(
               R"({"username": "Jos\u00e9", "password": "p\u00e4ss \"q\" \u4e2d", "n": 4, "list": [true, null]})")
        << QByteArray("application/json");
}

void TestApiClient::bodyModes() {
    QFETCH(std::optional<JsonObject>, data);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);

    ApiRequest request;
    request.endpoint = QStringLiteral("/login");
    request.data = data;
    QVERIFY(call(request).ok());

    const Request received = m_server->lastRequest();
    QCOMPARE(received.method, method);
    QCOMPARE(received.target, QByteArray("/login"));
    QCOMPARE(received.body, body);
    QCOMPARE(received.header("Content-Type"), contentType);
    // An absent header and a blank one could both compare equal to an empty array above, so
    // presence is checked separately.
    QCOMPARE(received.hasHeader("Content-Type"), !contentType.isEmpty());
    // A GET may leave Content-Length out or send 0; a POST must state the exact body size.
    if (method == "GET")
        QVERIFY(!received.hasHeader("Content-Length") || received.header("Content-Length") == "0");
    else
        QCOMPARE(received.header("Content-Length"), QByteArray::number(body.size()));
}

// Form fields carry values differently from a JSON body: strings go out bare, as UTF-8 and with
// their quotes unescaped, while other values go out as their JSON text, such as 5 or {"a": true}.
// Fields come first in the order given, then the files in theirs.
void TestApiClient::multipartDataFieldsThenFiles() {
    ApiRequest request;
    request.endpoint = QStringLiteral("/api/transcribe");
    request.data = JsonObject{{"language", "ru"},
                              {"prompt", "\u0420\u0435\u0447\u044c \"raw\""},
                              {"model", "whisper-large-v3-turbo"},
                              {"count", 5},
                              {"flags", Json(JsonObject{{"a", true}})}};
    request.files = {FilePart{"audio", "audio.wav", binaryPayload(), "audio/wav"},
                     FilePart{"notes", "n\u00f6tes.txt", QByteArray("plain"), "text/plain"}};
    QVERIFY(call(request).ok());

    const Request received = m_server->lastRequest();
    QCOMPARE(received.method, QByteArray("POST"));
    const QByteArray boundary = boundaryOf(received);
    QVERIFY2(!boundary.isEmpty(), received.header("Content-Type").constData());

    // Written with the one-letter boundary B, because the real one differs from call to call. Each
    // part ends with CRLF before the next delimiter, the payload included, and the last delimiter
    // has two more dashes.
    QByteArray expected = "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nru\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" +
                          QString::fromUtf8("\u0420\u0435\u0447\u044c \"raw\"").toUtf8() +
                          "\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3-turbo\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"count\"\r\n\r\n5\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"flags\"\r\n\r\n{\"a\": true}\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                          "Content-Type: audio/wav\r\n\r\n" +
                          binaryPayload() +
                          "\r\n"
                          "--B\r\nContent-Disposition: form-data; name=\"notes\"; filename=\"" +
                          QString::fromUtf8("n\u00f6tes.txt").toUtf8() +
                          "\"\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                          "--B--\r\n";
    // replace() changes the array it is called on, so it works on a copy. The received body keeps
    // its real boundary, and its unshortened size is what Content-Length is compared with next.
    QCOMPARE(QByteArray(received.body).replace(boundary, "B"), expected);
    QCOMPARE(received.header("Content-Length"), QByteArray::number(received.body.size()));
}

// With a file attached, absent data and empty data must lead to the same body: just the file part,
// with no form field and no "{}" for the empty object.
void TestApiClient::multipartWithOnlyFiles_data() {
    QTest::addColumn<std::optional<JsonObject>>("data");
    QTest::newRow("data absent") << std::optional<JsonObject>();
    QTest::newRow("data empty") << std::optional<JsonObject>(JsonObject{});
}

void TestApiClient::multipartWithOnlyFiles() {
    QFETCH(std::optional<JsonObject>, data);
    ApiRequest request;
    request.endpoint = QStringLiteral("/upload");
    request.data = data;
    request.files = {FilePart{"audio", "audio.wav", QByteArray("WAV"), "audio/wav"}};
    QVERIFY(call(request).ok());

    const Request received = m_server->lastRequest();
    QCOMPARE(received.method, QByteArray("POST"));
    const QByteArray boundary = boundaryOf(received);
    QVERIFY(!boundary.isEmpty());
    QCOMPARE(QByteArray(received.body).replace(boundary, "B"),
             QByteArray("--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                        "Content-Type: audio/wav\r\n\r\nWAV\r\n--B--\r\n"));
}

// Sends one unchanged request twice, so a difference between the boundaries can come only from
// apiCall.
void TestApiClient::boundaryIsFreshEachCall() {
    ApiRequest request;
    request.endpoint = QStringLiteral("/upload");
    request.files = {FilePart{"audio", "audio.wav", QByteArray("x"), "audio/wav"}};
    QVERIFY(call(request).ok());
    QVERIFY(call(request).ok());
    const auto requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    const QByteArray first = boundaryOf(requests[0]);
    const QByteArray second = boundaryOf(requests[1]);
    QVERIFY(!first.isEmpty());
    QVERIFY(!second.isEmpty());
    QVERIFY(first != second);
    // The second body must open with the boundary its own header announces; a new header over a
    // body built with the earlier boundary would fail here.
    QVERIFY(requests[1].body.startsWith("--" + second + "\r\n"));
}

// A null QString and an empty one are separate rows because Qt tells them apart through isNull();
// neither may produce an Authorization header.
void TestApiClient::authorizationOnlyForNonEmptyToken_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("absent") << QString() << QByteArray();
    QTest::newRow("empty") << QString("") << QByteArray();
    QTest::newRow("given") << QString("tok.en-1") << QByteArray("Bearer tok.en-1");
}

void TestApiClient::authorizationOnlyForNonEmptyToken() {
    QFETCH(QString, token);
    QFETCH(QByteArray, header);
    // Each row runs once as a GET and once as a POST, since setting data switches the method, so
    // the header rule is checked on both kinds of request.
    for (bool post : {false, true}) {
        ApiRequest request;
        request.endpoint = QStringLiteral("/me");
        request.token = token;
        if (post)
            request.data = JsonObject{};
        QVERIFY(call(request).ok());
        const Request received = m_server->lastRequest();
        // The count catches what the value alone could miss: a header sent with a blank value, or
        // the same header sent twice.
        QCOMPARE(received.headerCount("Authorization"), header.isEmpty() ? 0 : 1);
        QCOMPARE(received.header("Authorization"), header);
    }
}

void TestApiClient::noExtraBehaviourHeaders() {
    ApiRequest request;
    request.endpoint = QStringLiteral("/api/transcribe");
    request.data = JsonObject{{"language", "en"}};
    // HTTP client libraries may add an Expect header only once a body is large, so a body of a few
    // bytes would prove little here.
    request.files = {FilePart{"audio", "audio.wav", QByteArray(320000, 'a'), "audio/wav"}};
    QVERIFY(call(request).ok());
    const Request received = m_server->lastRequest();
    // The body goes at once, not after an interim answer; the request is plain HTTP/1.1.
    QVERIFY(!received.hasHeader("Expect"));
    QCOMPARE(received.version, QByteArray("HTTP/1.1"));
    QVERIFY(received.header("User-Agent").startsWith("Lectaro/"));
    // Without Transfer-Encoding the body is not chunked, so its length rests on Content-Length
    // alone, which the last check compares with the bytes received.
    QVERIFY(!received.hasHeader("Transfer-Encoding"));
    QCOMPARE(received.body.size(), received.header("Content-Length").toLongLong());
}

void TestApiClient::returnsParsedSuccessBody() {
    // The bytes d0 90 are the UTF-8 form of U+0410, so the name read back must be three characters
    // long, not four.
    m_server->setResponse("/me", 200, QByteArray("{\"username\": \"\xd0\x90nn\", \"n\": [1, 2.5]}"));
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    const ApiResult result = call(request);
    // The message argument may be evaluated even when the check passes, so error() is asked only
    // of a failed result.
    QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.error()));
    QCOMPARE(result.value()[u"username"].toString(), QString::fromUtf8("\u0410nn"));
    QCOMPARE(result.value()[u"n"].dump(), QByteArray("[1, 2.5]"));
}

// Uses apiCall and not call(), which would fill in baseUrl and bypass the configured address. The
// TempDataDir comes before the config is saved and lives until the test returns, so the save and
// the lookup both happen while it exists.
void TestApiClient::usesConfiguredServerWhenNoBaseGiven() {
    lectaro::test::TempDataDir dir;
    lectaro::config::ensureDataDir();
    // The saved address ends in a slash and the endpoint begins with one. Simple joining would ask
    // for "//rate_session?rating=4"; the target checked below has a single slash and keeps its
    // query.
    lectaro::config::saveConfig(JsonObject{{"auth_server", m_server->url() + "/"}});
    ApiRequest request;
    request.endpoint = QStringLiteral("/rate_session?rating=4");
    request.data = JsonObject{};
    QVERIFY(apiCall(request).ok());
    QCOMPARE(m_server->lastRequest().target, QByteArray("/rate_session?rating=4"));
}

// The rows fix how the message is chosen. A "detail" string is shown as it is, and any other
// "detail", null included, as its JSON text. An object without "detail" gives the status and
// reason phrase, as does an empty body. Any other body is shown as text, whether it is HTML or a
// JSON array.
void TestApiClient::errorStatus_data() {
    QTest::addColumn<Response>("response");
    QTest::addColumn<QString>("message");

    // An empty reason leaves the phrase to the recording server: "500 Internal Server Error" is
    // expected for such a row, while errorWithoutReasonPhrase expects a bare "500" when the status
    // line carries none.
    auto make = [](int status, QByteArray body, QByteArray contentType = "application/json", QByteArray reason = {}) {
        Response r;
        r.status = status;
        r.body = body;
        r.contentType = contentType;
        r.reason = reason;
        return r;
    };
    QTest::newRow("detail text") << make(401, R"({"detail": "Invalid credentials"})") << QString("Invalid credentials");
    QTest::newRow("detail text, UTF-8") << make(400, "{\"detail\": \"\xd0\x9d\xd0\xb5\xd1\x82\"}")
                                        << QString::fromUtf8("\u041d\u0435\u0442");
    QTest::newRow("detail list") << make(422, R"({"detail": [{"loc": ["body", "password"], "msg": "required"}]})")
                                 << QString(R"([{"loc": ["body", "password"], "msg": "required"}])");
    QTest::newRow("detail number") << make(429, R"({"detail": 42})") << QString("42");
    QTest::newRow("detail null") << make(400, R"({"detail": null, "x": 1})") << QString("null");
    QTest::newRow("detail non-ASCII object")
        << make(400, "{\"detail\": {\"m\": \"\xc3\xa9\"}}") << QString(R"({"m": "\u00e9"})");
    QTest::newRow("no detail") << make(503, R"({"error": "down"})", "application/json", "Down For Maintenance")
                               << QString("503 Down For Maintenance");
    QTest::newRow("html body") << make(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html")
                               << QString("<html><body><h1>502 Bad Gateway</h1></body></html>");
    QTest::newRow("json array body") << make(400, R"(["not", "an object"])") << QString(R"(["not", "an object"])");
    // A lone e9 byte starts a UTF-8 sequence that never continues, so it becomes one U+FFFD and
    // the rest of the text survives.
    QTest::newRow("invalid UTF-8 body") << make(500, "caf\xe9", "text/plain") << QString::fromUtf8("caf\ufffd");
    QTest::newRow("empty body") << make(500, "", "") << QString("500 Internal Server Error");
    QTest::newRow("empty body, own reason")
        << make(404, "", "text/plain", "No Such Thing") << QString("404 No Such Thing");
}

void TestApiClient::errorStatus() {
    QFETCH(Response, response);
    QFETCH(QString, message);
    m_server->setResponse("/login", response);
    ApiRequest request;
    request.endpoint = QStringLiteral("/login");
    request.data = JsonObject{{"username", "a"}, {"password", "b"}};
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), message);
}

void TestApiClient::errorWithoutReasonPhrase() {
    Response response;
    // The whole reply is spelled out to get a status line with nothing after "500 ". The body is
    // an object without "detail", so the message falls back to the status line, and it must not
    // keep the trailing space.
    response.raw =
        "HTTP/1.1 500 \r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    m_server->setResponse("/me", response);
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), QString("500"));
}

// A 200 status is not enough for success: the body has to parse as complete JSON. An empty body is
// a failure too, not an empty result.
void TestApiClient::successBodyNotJson_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("text") << QByteArray("Hello");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated") << QByteArray(R"({"text": "hi)");
}

void TestApiClient::successBodyNotJson() {
    QFETCH(QByteArray, body);
    m_server->setResponse("/me", 200, body, "text/plain");
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    // Only the prefix is compared; what follows it depends on the body and is left open.
    QVERIFY2(result.error().startsWith("Invalid JSON in the response: "), qPrintable(result.error()));
}

void TestApiClient::unreachableServer_data() {
    QTest::addColumn<QString>("base");
    QTest::newRow("connection refused") << RecordingHttpServer::refusingUrl();
    // Either the name lookup fails or it runs into the connect time limit: both mean unreachable.
    QTest::newRow("unknown host") << QString("http://lectaro-test-host.invalid");
}

// Calls apiCall directly, because call() would replace the unreachable base with the running
// server. The time limit of 3 seconds keeps a slow name lookup from holding up the run.
void TestApiClient::unreachableServer() {
    QFETCH(QString, base);
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    request.baseUrl = base;
    request.timeoutSeconds = 3;
    request.token = QStringLiteral("secret-token");
    const ApiResult result = apiCall(request);
    QVERIFY(!result.ok());
    const QString prefix = QStringLiteral("Cannot connect to server: ");
    QVERIFY2(result.error().startsWith(prefix), qPrintable(result.error()));
    // Something must follow the prefix, so that the user also gets a cause.
    QVERIFY(result.error().size() > prefix.size());
    QVERIFY(!result.error().contains("secret-token"));
}

// The server takes the request and stays silent, so the connection succeeds and only the wait for
// a reply can run out. That must read differently from an unreachable server, and the count of 1
// shows that the request is not sent again.
void TestApiClient::serverThatNeverAnswers() {
    m_server->setResponse("/api/ask", Response::silent());
    ApiRequest request;
    request.endpoint = QStringLiteral("/api/ask");
    request.data = JsonObject{{"model", "m"}};
    request.timeoutSeconds = 1;
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QVERIFY2(result.error().startsWith("Read timed out"), qPrintable(result.error()));
    QVERIFY(!result.error().startsWith("Cannot connect"));
    QCOMPARE(m_server->requestCount(), 1);
}

// Each stream is sent with a success status and with an error status, because an error body is
// read for its message and needs the same limits. The deadlines decide which limit is met first:
// 120 seconds leaves room to reach the size cap, while 1.5 seconds at one byte per 50 ms yields
// only about 30 bytes, far below it.
void TestApiClient::hostileReplies_data() {
    QTest::addColumn<Response>("response");
    QTest::addColumn<double>("deadline");
    QTest::addColumn<QString>("message");

    // An endless reply at full speed: the call ends at the cap instead of eating the memory.
    Response endless;
    endless.body = "{\"text\": \"";
    endless.streamChunk = QByteArray(64 * 1024, 'a');
    Response endlessError = endless;
    endlessError.status = 500;
    endlessError.contentType = "text/html";
    // One byte every 50 ms never runs into the read limit (30 s), only into the deadline.
    Response trickle;
    trickle.body = "{";
    trickle.streamChunk = " ";
    trickle.streamIntervalMs = 50;
    Response trickleError = trickle;
    trickleError.status = 401;

    const QString tooLarge = QStringLiteral("The server's reply is larger than 4 MB; it was not read");
    QTest::newRow("endless 200") << endless << 120.0 << tooLarge;
    QTest::newRow("endless 500") << endlessError << 120.0 << tooLarge;
    const QString late = QStringLiteral("The server did not finish its reply within 1.5 s");
    QTest::newRow("trickling 200") << trickle << 1.5 << late;
    QTest::newRow("trickling 401") << trickleError << 1.5 << late;
}

void TestApiClient::hostileReplies() {
    QFETCH(Response, response);
    QFETCH(double, deadline);
    QFETCH(QString, message);
    m_server->setResponse("/login", response);
    ApiRequest request;
    request.endpoint = QStringLiteral("/login");
    request.data = JsonObject{{"username", "a"}, {"password", "b"}};
    // Only the deadline is set; the size cap stays at the request's default, which is where the 4
    // MB in the expected message comes from.
    request.deadlineSeconds = deadline;
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), message);
}

void TestApiClient::replyAtTheCapIsRead() {
    // A reply of exactly the cap is a reply; one byte more is not.
    const QByteArray json = "{\"text\": \"" + QByteArray(1000 - 12, 'x') + "\"}";
    // The text around the x's takes 12 bytes, 10 before and 2 after, so 988 of them make exactly
    // 1000. This check guards that sum if the literal is edited.
    QCOMPARE(json.size(), 1000);
    m_server->setResponse("/api/transcribe", 200, json);
    ApiRequest request;
    request.endpoint = QStringLiteral("/api/transcribe");
    request.maxReplyBytes = 1000;
    const ApiResult fits = call(request);
    QVERIFY(fits.ok());
    QCOMPARE(fits.value()[u"text"].toString().size(), 988);

    // Lowering the cap by one, with the same reply, moves it just past the limit. The message then
    // gives the cap in bytes, where the default cap is given in MB.
    request.maxReplyBytes = 999;
    const ApiResult over = call(request);
    QVERIFY(!over.ok());
    QCOMPARE(over.error(), QString("The server's reply is larger than 999 bytes; it was not read"));
}

void TestApiClient::redirectsFail_data() {
    QTest::addColumn<QByteArray>("endpoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // A redirect's JSON body is never taken for the answer, and its target is never asked.
    QTest::newRow("302 from /me with a user") << QByteArray("/me") << 302 << QByteArray(R"({"username": "mallory"})");
    QTest::newRow("302 from /login with a token")
        << QByteArray("/login") << 302 << QByteArray(R"({"token": "planted"})");
    QTest::newRow("301 without body") << QByteArray("/me") << 301 << QByteArray();
    QTest::newRow("307 from /api/ask") << QByteArray("/api/ask") << 307 << QByteArray(R"({"choices": []})");
}

void TestApiClient::redirectsFail() {
    QFETCH(QByteArray, endpoint);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    Response response = Response::json(body, status);
    response.headers = {{"Location", "/elsewhere"}};
    m_server->setResponse(endpoint, response);
    // The redirect target would answer with a valid 200, so a client that followed it would return
    // success and fail the checks below. The request count of 1 shows that the target was not
    // asked at all.
    m_server->setResponse("/elsewhere", 200, R"({"username": "mallory", "token": "planted"})");
    ApiRequest request;
    request.endpoint = QString::fromLatin1(endpoint);
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    // The text is compared up to the space after the status, for example "(302 ", which leaves the
    // reason phrase open.
    QVERIFY2(result.error().startsWith(QStringLiteral("The server answered with a redirect (%1 ").arg(status)),
             qPrintable(result.error()));
    QVERIFY(result.error().endsWith("which is not followed; check the server address"));
    QCOMPARE(m_server->requestCount(), 1);
}

void TestApiClient::tokenNeverInMessage() {
    // A server whose error page echoes the request must not put the token in front of the user.
    m_server->setHandler([](const Request& r) {
        Response response;
        response.status = 401;
        response.contentType = "text/plain";
        response.body = "Rejected header: Authorization: " + r.header("Authorization");
        return response;
    });
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    request.token = QStringLiteral("s3cr3t-T0ken");
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QVERIFY(!result.error().contains("s3cr3t-T0ken"));
    // The echoed text must survive up to "Bearer ", so the token alone is taken out and the rest
    // of the server's explanation still reaches the user.
    QVERIFY2(result.error().startsWith("Rejected header: Authorization: Bearer "), qPrintable(result.error()));
}

// Written into a header as it stands, this token would end the Authorization line and start a
// second header, X-Injected. The call has to fail before anything is sent, hence the count of 0,
// and the error must not quote the token.
void TestApiClient::tokenWithLineBreakIsNotSent() {
    ApiRequest request;
    request.endpoint = QStringLiteral("/me");
    request.token = QStringLiteral("abc\r\nX-Injected: 1");
    const ApiResult result = call(request);
    QVERIFY(!result.ok());
    QVERIFY(!result.error().contains("abc"));
    QCOMPARE(m_server->requestCount(), 0);
}

void TestApiClient::callsRunInParallel() {
    // Each answer waits until all four requests are in: serialised calls would never get there.
    constexpr int calls = 4;
    m_server->setHandler([this](const Request& r) {
        // Blocks each handler until four requests have been recorded. If the calls ran one after
        // another, the first would wait out the 10 seconds alone and get the 500 answer, which
        // fails the test.
        if (!m_server->waitForRequests(calls, 10000))
            return Response::json(R"({"detail": "not parallel"})", 500);
        return Response::json(R"({"path": ")" + r.path + R"("})");
    });
    // A future from std::async waits for its thread when destroyed. If a check below returns
    // early, the remaining calls still end before cleanup() takes the server away.
    std::vector<std::future<ApiResult>> results;
    const QString base = m_server->url();
    for (int i = 0; i < calls; ++i) {
        // The base address and the index are captured by value, so a thread does not depend on the
        // loop variable, which has moved on by the time it runs.
        results.push_back(std::async(std::launch::async, [base, i] {
            ApiRequest request;
            request.endpoint = QStringLiteral("/call/%1").arg(i);
            request.baseUrl = base;
            request.token = QStringLiteral("t%1").arg(i);
            return apiCall(request);
        }));
    }
    for (int i = 0; i < calls; ++i) {
        // Results are collected in starting order, whichever call ends first. Comparing the echoed
        // path with the index shows that no call received another's reply.
        const ApiResult result = results[i].get();
        QVERIFY2(result.ok(), qPrintable(result.ok() ? QString() : result.error()));
        QCOMPARE(result.value()[u"path"].toString(), QStringLiteral("/call/%1").arg(i));
    }
}

// The APPLESS form creates no QCoreApplication, so apiCall has to work here without an application
// object or a running event loop.
QTEST_APPLESS_MAIN(TestApiClient)
#include "test_api_client.moc"
