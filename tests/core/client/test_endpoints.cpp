/*
 * Runs ServiceClient against an HTTP server inside the test process and checks both directions:
 * the request as it went out and the result as the caller gets it. A test sets the reply for a
 * path, makes one client call, then inspects the returned result and the request the server
 * recorded, so setResponse() has to come before the call and lastRequest() after it. Bodies are
 * compared byte for byte, which makes key order, spacing and escapes part of what is tested. The
 * server is the one piece of state the tests share, and it is replaced for each run.
 */
#include "core/client/ServiceClient.h"
#include "core/config/Constants.h"
#include "support/RecordingHttpServer.h"

#include <QTest>

using namespace lectaro::client;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

using Request = RecordingHttpServer::Request;

namespace {

// The multipart body with its boundary replaced by "B" (empty when the boundary is malformed).
QByteArray normalisedMultipart(const Request& request) {
    // The prefix ends with the 16 fixed characters of the boundary itself, "----FormBoundary". The
    // client adds 32 more that the tests can't predict, so bodies become comparable after the
    // whole boundary is swapped for a fixed letter.
    const QByteArray prefix = "multipart/form-data; boundary=----FormBoundary";
    const QByteArray contentType = request.header("Content-Type");
    // The size check pins the variable part to exactly 32 characters. An empty result then differs
    // from the expected body, so a malformed boundary shows up as a failed comparison in the
    // caller.
    if (!contentType.startsWith(prefix) || contentType.size() != prefix.size() + 32)
        return {};
    // Stepping back 16 from the end of the prefix makes mid() return the full 48-character
    // boundary. The two dashes that multipart puts before it stay in the body, hence "--B" in the
    // expected text and "--B--" at the end.
    return QByteArray(request.body).replace(contentType.mid(prefix.size() - 16), "B");
}

// Builds one text part as it looks after normalisation. It has no Content-Type line of its own, so
// a client that added one to its text fields would fail the comparison.
QByteArray field(const QByteArray& name, const QByteArray& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// Ten seconds of 16 kHz mono 16-bit audio behind a WAV header, as the listener hands it over.
QByteArray wavChunk() {
    // The explicit length of 16 is needed because the size field contains a zero byte, at which a
    // plain C string would end. The field is little-endian: 0x0004e224 is 320036, the 320000 audio
    // bytes plus the 36 header bytes that follow it.
    QByteArray wav("RIFF\x24\xe2\x04\x00WAVEfmt ", 16);
    wav.append(QByteArray(320000 + 28, '\0'));
    // Audio starts at offset 44, after the header. The step of 7 times 31 is odd, so the written
    // values run through all 256 byte values, including zero, CR and LF; audio that was cut or
    // re-encoded on the way would not match.
    for (qsizetype i = 44; i < wav.size(); i += 7)
        wav[i] = static_cast<char>(i * 31);
    return wav;
}

} // namespace

// Qt Test finds the slots by name: a slot with a "_data" partner runs once for each row of that
// partner, and init() and cleanup() surround every such run. A new test therefore needs its
// declaration here, under Q_SLOTS, to be run at all.
class TestEndpoints : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void loginSendsCredentialsAndReadsToken();
    void loginWithoutTokenFails_data();
    void loginWithoutTokenFails();
    void loginPassesServiceFailureOn();
    void signInRequestsCarryNoSessionToken_data();
    void signInRequestsCarryNoSessionToken();
    void accountReadsUsername_data();
    void accountReadsUsername();
    void startTelegramLogin();
    void startTelegramLoginNeedsCodeAndId_data();
    void startTelegramLoginNeedsCodeAndId();
    void checkTelegramLogin_data();
    void checkTelegramLogin();
    void transcribeSendsFormInOrder_data();
    void transcribeSendsFormInOrder();
    void transcribeCarriesLectureTextAfterModel_data();
    void transcribeCarriesLectureTextAfterModel();
    void accountTellsWhetherTranscriptionTakesLectureText_data();
    void accountTellsWhetherTranscriptionTakesLectureText();
    void transcribeReadsText_data();
    void transcribeReadsText();
    void askSendsMessagesAndModel();
    void askReadsFirstChoiceOnly_data();
    void askReadsFirstChoiceOnly();
    void rateSession();

private:
    // Valid just between init() and cleanup(), while m_server exists.
    QString base() const { return m_server->url(); }
    std::unique_ptr<RecordingHttpServer> m_server;
};

void TestEndpoints::init() {
    // A new server for each data row means that no reply or recorded request carries over from the
    // row before.
    m_server = std::make_unique<RecordingHttpServer>();
    // A failed check in init() makes Qt Test skip the test function, so the tests themselves can
    // take a listening server for granted.
    QVERIFY(m_server->isListening());
}

void TestEndpoints::cleanup() {
    m_server.reset();
}

void TestEndpoints::loginSendsCredentialsAndReadsToken() {
    m_server->setResponse("/login", 200, R"({"token": "abc.def", "username": "ann"})");
    const auto result = ServiceClient(base()).login("ann", "p\u00e4ss");
    QVERIFY(result.ok());
    QCOMPARE(result.value().token, QString("abc.def"));

    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, QByteArray("/login"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.body, QByteArray(R"({"username": "ann", "password": "p\u00e4ss"})"));
    QVERIFY(!r.hasHeader("Authorization"));
}

void TestEndpoints::loginWithoutTokenFails_data() {
    QTest::addColumn<QByteArray>("reply");
    // All four replies come with status 200. A missing, empty or null token and a reply that is no
    // object at all have to end in the same error, so that login() never reports success without a
    // usable token.
    QTest::newRow("no token") << QByteArray(R"({"username": "ann"})");
    QTest::newRow("empty token") << QByteArray(R"({"token": ""})");
    QTest::newRow("null token") << QByteArray(R"({"token": null})");
    QTest::newRow("not an object") << QByteArray(R"(["abc"])");
}

void TestEndpoints::loginWithoutTokenFails() {
    QFETCH(QByteArray, reply);
    m_server->setResponse("/login", 200, reply);
    const auto result = ServiceClient(base()).login("ann", "x");
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), QString("Unexpected reply from the server: no \"token\""));
}

void TestEndpoints::loginPassesServiceFailureOn() {
    // The text under "detail" in an error reply has to reach the caller unchanged, in place of a
    // general message about the status.
    m_server->setResponse("/login", 401, R"({"detail": "Invalid username or password"})");
    const auto result = ServiceClient(base()).login("ann", "wrong");
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), QString("Invalid username or password"));
}

// A client that is already signed in (the overlay's, after a session expired) still signs in again
// without its old token: the sign-in endpoints never see it.
void TestEndpoints::signInRequestsCarryNoSessionToken_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("reply");
    // The path serves twice: it is where the reply is set up, and it selects the client call in
    // the test below.
    QTest::newRow("login") << QByteArray("/login") << QByteArray(R"({"token": "new"})");
    QTest::newRow("telegram start") << QByteArray("/tg-auth/start") << QByteArray(R"({"code": "1", "auth_id": "a"})");
    QTest::newRow("telegram check") << QByteArray("/tg-auth/check/a") << QByteArray(R"({"status": "pending"})");
}

void TestEndpoints::signInRequestsCarryNoSessionToken() {
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, reply);
    m_server->setResponse(path, 200, reply);
    const ServiceClient signedIn = ServiceClient(base()).withToken("old-token");
    bool ok = false;
    // A row with a path not named here falls through to checkTelegramLogin("a"), so a new sign-in
    // endpoint needs its own branch as well as its row.
    if (path == "/login")
        ok = signedIn.login("ann", "pw").ok();
    else if (path == "/tg-auth/start")
        ok = signedIn.startTelegramLogin().ok();
    else
        ok = signedIn.checkTelegramLogin("a").ok();
    QVERIFY(ok);
    const Request r = m_server->lastRequest();
    // Confirms that the request inspected is the one this row is about, before the absence of the
    // header is taken as proof.
    QCOMPARE(r.target, path);
    QVERIFY(!r.hasHeader("Authorization"));
}

void TestEndpoints::accountReadsUsername_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("username");
    QTest::newRow("present") << QByteArray(R"({"username": "ann", "id": 7})") << QString("ann");
    // Unlike a missing token at login, a missing or null name is no failure: the account is still
    // returned, with an empty username.
    QTest::newRow("absent") << QByteArray(R"({"id": 7})") << QString("");
    QTest::newRow("null") << QByteArray(R"({"username": null})") << QString("");
}

void TestEndpoints::accountReadsUsername() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, username);
    m_server->setResponse("/me", 200, reply);
    const auto result = ServiceClient(base()).withToken("tok").account();
    QVERIFY(result.ok());
    QCOMPARE(result.value().username, username);

    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/me"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
    // A GET has to go out bare, with neither a body nor a header describing one.
    QVERIFY(r.body.isEmpty());
    QVERIFY(!r.hasHeader("Content-Type"));
}

void TestEndpoints::startTelegramLogin() {
    m_server->setResponse("/tg-auth/start", 200, R"({"code": "483921", "auth_id": "a1b2c3"})");
    const auto result = lectaro::client::ServiceClient(base()).startTelegramLogin();
    QVERIFY(result.ok());
    QCOMPARE(result.value().code, QString("483921"));
    QCOMPARE(result.value().authId, QString("a1b2c3"));

    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    // The call has nothing to send, yet the body must be an empty JSON object and not empty,
    // matching the JSON content type.
    QCOMPARE(r.body, QByteArray("{}"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QVERIFY(!r.hasHeader("Authorization"));
}

void TestEndpoints::startTelegramLoginNeedsCodeAndId_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("message");
    // The login can't go on without either value, so the absence of one is an error that names the
    // missing key.
    QTest::newRow("no code") << QByteArray(R"({"auth_id": "a"})")
                             << QString("Unexpected reply from the server: no \"code\"");
    QTest::newRow("no auth_id") << QByteArray(R"({"code": "1"})")
                                << QString("Unexpected reply from the server: no \"auth_id\"");
}

void TestEndpoints::startTelegramLoginNeedsCodeAndId() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, message);
    m_server->setResponse("/tg-auth/start", 200, reply);
    const auto result = lectaro::client::ServiceClient(base()).startTelegramLogin();
    QVERIFY(!result.ok());
    QCOMPARE(result.error(), message);
}

void TestEndpoints::checkTelegramLogin_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("username");
    QTest::newRow("pending") << QByteArray(R"({"status": "pending"})") << true << false << QString() << QString();
    // A reply without a status counts as still waiting, not as an error, so the caller can simply
    // ask again.
    QTest::newRow("no status") << QByteArray("{}") << true << false << QString() << QString();
    // The status is matched with its exact case. "Confirmed" is treated as waiting, and the token
    // that came with it must not be passed on.
    QTest::newRow("other case") << QByteArray(R"({"status": "Confirmed", "token": "t"})") << true << false << QString()
                                << QString();
    QTest::newRow("confirmed") << QByteArray(R"({"status": "confirmed", "token": "t1", "username": "bo"})") << true
                               << true << QString("t1") << QString("bo");
    QTest::newRow("confirmed, no username")
        << QByteArray(R"({"status": "confirmed", "token": "t1"})") << true << true << QString("t1") << QString("");
    // A confirmation without a token is a failure. The last three columns are fillers here, since
    // the test returns before it reads them.
    QTest::newRow("confirmed, no token") << QByteArray(R"({"status": "confirmed", "username": "bo"})") << false << false
                                         << QString() << QString();
}

void TestEndpoints::checkTelegramLogin() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(bool, confirmed);
    QFETCH(QString, token);
    QFETCH(QString, username);
    m_server->setResponse("/tg-auth/check/a1b2c3", 200, reply);
    const auto result = lectaro::client::ServiceClient(base()).checkTelegramLogin("a1b2c3");

    // The request is checked ahead of the result so that the row expected to fail is covered too.
    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/tg-auth/check/a1b2c3"));
    QVERIFY(!r.hasHeader("Authorization"));
    QVERIFY(r.body.isEmpty());

    QCOMPARE(result.ok(), ok);
    // value() is read on success and error() on failure, so the failing row has to leave before
    // the comparisons below.
    if (!ok) {
        QCOMPARE(result.error(), QString("Unexpected reply from the server: no \"token\""));
        return;
    }
    QCOMPARE(result.value().confirmed, confirmed);
    QCOMPARE(result.value().token, token);
    QCOMPARE(result.value().username, username);
}

void TestEndpoints::transcribeSendsFormInOrder_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArray>("sentLanguage");
    QTest::addColumn<QByteArray>("prompt");
    // A null language falls back to "en", and the prompt has to be the English one as well.
    QTest::newRow("no language: English")
        << QString() << QByteArray("en") << QByteArray("Transcription of a conversation, lecture, or presentation.");
    // The expected prompt comes from the same configuration function the application code can use,
    // so this row tests the encoding of the form field and not the wording of the hint.
    QTest::newRow("Russian hint as raw UTF-8")
        << QString("ru") << QByteArray("ru") << lectaro::config::transcriptionHint("ru").toUtf8();
    // A language without a hint is sent as it is, and its prompt part stays in the form with an
    // empty value.
    QTest::newRow("language without a hint") << QString("xx") << QByteArray("xx") << QByteArray();
}

void TestEndpoints::transcribeSendsFormInOrder() {
    QFETCH(QString, language);
    QFETCH(QByteArray, sentLanguage);
    QFETCH(QByteArray, prompt);
    m_server->setResponse("/api/transcribe", 200, R"({"text": "hello"})");
    const QByteArray wav = wavChunk();
    const auto result = ServiceClient(base()).withToken("tok").transcribe(wav, language);
    QVERIFY(result.ok());

    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, QByteArray("/api/transcribe"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
    // The order is language, prompt, model, audio. With no third argument to transcribe() there
    // must be no "context" part at all.
    const QByteArray expected = field("language", sentLanguage) + field("prompt", prompt) +
                                field("model", "whisper-large-v3-turbo") +
                                "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n" +
                                wav + "\r\n--B--\r\n";
    QCOMPARE(normalisedMultipart(r), expected);
}

void TestEndpoints::transcribeCarriesLectureTextAfterModel_data() {
    QTest::addColumn<QString>("context");
    // The line break and the accented letter have to arrive raw, as UTF-8, because form fields are
    // not escaped the way JSON text is.
    QTest::newRow("slides and what was said") << QString::fromUtf8("Entropy, enthalpy\nS = k ln W \u00e9");
    // Passing the argument is what adds the part, not its content: an empty text gives an empty
    // "context" part, while the two-argument call in the test above gives none.
    QTest::newRow("empty text is still sent") << QString();
}

void TestEndpoints::transcribeCarriesLectureTextAfterModel() {
    QFETCH(QString, context);
    m_server->setResponse("/api/transcribe", 200, R"({"text": "hello"})");
    const QByteArray wav = wavChunk();
    QVERIFY(ServiceClient(base()).withToken("tok").transcribe(wav, "en", context).ok());
    // The context goes between the model and the audio, so the file remains the last part of the
    // form.
    const QByteArray expected = field("language", "en") +
                                field("prompt", "Transcription of a conversation, lecture, or presentation.") +
                                field("model", "whisper-large-v3-turbo") + field("context", context.toUtf8()) +
                                "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n" +
                                wav + "\r\n--B--\r\n";
    QCOMPARE(normalisedMultipart(m_server->lastRequest()), expected);
}

void TestEndpoints::accountTellsWhetherTranscriptionTakesLectureText_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("takes");
    QTest::newRow("offered") << QByteArray(R"({"username": "ann", "transcribe_context": true})") << true;
    QTest::newRow("not said") << QByteArray(R"({"username": "ann"})") << false;
    // Only a JSON true switches the feature on; the number 1 is not converted.
    QTest::newRow("not a flag") << QByteArray(R"({"username": "ann", "transcribe_context": 1})") << false;
}

void TestEndpoints::accountTellsWhetherTranscriptionTakesLectureText() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, takes);
    m_server->setResponse("/me", 200, reply);
    const auto result = ServiceClient(base()).withToken("tok").account();
    QVERIFY(result.ok());
    QCOMPARE(result.value().transcribeContext, takes);
}

void TestEndpoints::transcribeReadsText_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    // Surrounding spaces are kept, which leaves any trimming to the caller.
    QTest::newRow("text kept untrimmed") << QByteArray(R"({"text": "  What is entropy? "})")
                                         << QString("  What is entropy? ");
    // A reply without "text" is a success with an empty string, unlike a chat reply without
    // content, which fails.
    QTest::newRow("absent") << QByteArray(R"({"language": "en"})") << QString("");
    // The raw literal on the left hands the JSON parser six-character escapes, while the compiler
    // has already turned the right side into letters. The row thus tests the decoding of escapes.
    QTest::newRow("non-ASCII") << QByteArray(R"({"text": "\u041f\u0440\u0438\u0432\u0435\u0442"})")
                               << QString::fromUtf8("\u041f\u0440\u0438\u0432\u0435\u0442");
}

void TestEndpoints::transcribeReadsText() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    m_server->setResponse("/api/transcribe", 200, reply);
    // Four bytes are enough as audio, because the reply is what this test looks at.
    const auto result = ServiceClient(base()).withToken("tok").transcribe("RIFF", "en");
    QVERIFY(result.ok());
    QCOMPARE(result.value().text, text);
}

void TestEndpoints::askSendsMessagesAndModel() {
    m_server->setResponse("/api/ask", 200, R"({"choices": [{"message": {"role": "assistant", "content": "42"}}]})");
    // The messages cover the cases in which the JSON writer has work to do: a quotation mark
    // inside the text and a letter outside ASCII.
    const JsonArray messages{Json(JsonObject{{"role", "system"}, {"content", "Be brief."}}),
                             Json(JsonObject{{"role", "user"}, {"content", "Was ist \"Entropie\"?"}}),
                             Json(JsonObject{{"role", "assistant"}, {"content", "\u00e9"}})};
    const auto result = ServiceClient(base()).withToken("tok").ask(messages);
    QVERIFY(result.ok());
    QCOMPARE(result.value().content, QString("42"));

    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, QByteArray("/api/ask"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    const QByteArray expected = "{\"messages\": [{\"role\": \"system\", \"content\": \"Be brief.\"}, "
                                "{\"role\": \"user\", \"content\": \"Was ist \\\"Entropie\\\"?\"}, "
                                "{\"role\": \"assistant\", \"content\": \"\\u00e9\"}], "
                                "\"model\": \"llama-3.3-70b-versatile\"}";
    QCOMPARE(r.body, expected);
}

void TestEndpoints::askReadsFirstChoiceOnly_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("content");
    // The second choice is ignored, and the spaces and line break around the first one's text are
    // kept.
    QTest::newRow("first of two, untrimmed")
        << QByteArray(R"({"choices": [{"message": {"content": " A \n"}}, {"message": {"content": "B"}}]})") << true
        << QString(" A \n");
    // An empty string is a valid answer; the rows below show that a null, a number or a missing
    // value is not.
    QTest::newRow("empty content") << QByteArray(R"({"choices": [{"message": {"content": ""}}]})") << true
                                   << QString("");
    QTest::newRow("no choices") << QByteArray(R"({"answer": "A"})") << false << QString();
    QTest::newRow("empty choices") << QByteArray(R"({"choices": []})") << false << QString();
    QTest::newRow("choices not a list") << QByteArray(R"({"choices": {"message": {"content": "A"}}})") << false
                                        << QString();
    QTest::newRow("no message") << QByteArray(R"({"choices": [{"text": "A"}]})") << false << QString();
    QTest::newRow("null content") << QByteArray(R"({"choices": [{"message": {"content": null}}]})") << false
                                  << QString();
    QTest::newRow("number content") << QByteArray(R"({"choices": [{"message": {"content": 4}}]})") << false
                                    << QString();
}

void TestEndpoints::askReadsFirstChoiceOnly() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QString, content);
    m_server->setResponse("/api/ask", 200, reply);
    // The message list can be empty, since the reply alone decides the outcome.
    const auto result = ServiceClient(base()).withToken("tok").ask({});
    QCOMPARE(result.ok(), ok);
    if (ok)
        QCOMPARE(result.value().content, content);
    else
        QCOMPARE(result.error(), QString("Unexpected reply from the server: no choices[0].message.content"));
}

void TestEndpoints::rateSession() {
    // No reply is set up here, so the test relies on the server's default answer counting as a
    // success.
    const ApiResult result = lectaro::client::ServiceClient(base()).withToken("tok").rateSession(4);
    QVERIFY(result.ok());
    const Request r = m_server->lastRequest();
    QCOMPARE(r.method, QByteArray("POST"));
    // The rating travels in the query string while the body stays an empty object. The target
    // keeps the query and the path drops it, which is why both are compared.
    QCOMPARE(r.target, QByteArray("/rate_session?rating=4"));
    QCOMPARE(r.path, QByteArray("/rate_session"));
    QCOMPARE(r.body, QByteArray("{}"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
}

// This main function creates no application object, so code reached from these tests can't depend
// on a QCoreApplication instance.
QTEST_APPLESS_MAIN(TestEndpoints)
#include "test_endpoints.moc"
