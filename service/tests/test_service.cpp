#include "ServiceProcess.h"

#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"
#include "core/config/Constants.h"
#include "support/RecordingHttpServer.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <functional>
#include <memory>

using namespace lectaro::client;
using lectaro::svctest::CliRun;
using lectaro::svctest::ServiceProcess;
using lectaro::svctest::speechWav;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

namespace {

const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("correct horse battery");
const QString kSentence = QStringLiteral("Today we will talk about the history of science.");

// A WAV file built field by field, so each test can break exactly one thing.
struct WavSpec {
    quint16 format = 1;
    quint16 channels = 1;
    quint32 rate = 16000;
    quint16 bits = 16;
    qsizetype dataBytes = 16000;   // half a second of silence
    qint64 declaredDataBytes = -1; // -1: the real size
    bool extensible = false;
    bool withFormat = true;
    bool withData = true;
};

void put16(QByteArray& out, quint16 v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, quint32 v) {
    put16(out, static_cast<quint16>(v & 0xFFFF));
    put16(out, static_cast<quint16>(v >> 16));
}

QByteArray makeWav(const WavSpec& s) {
    QByteArray body("WAVE");
    if (s.withFormat) {
        QByteArray fmt;
        put16(fmt, s.extensible ? 0xFFFE : s.format);
        put16(fmt, s.channels);
        put32(fmt, s.rate);
        put32(fmt, s.rate * s.channels * s.bits / 8);
        put16(fmt, static_cast<quint16>(s.channels * s.bits / 8));
        put16(fmt, s.bits);
        if (s.extensible) {
            put16(fmt, 22);
            put16(fmt, s.bits);
            put32(fmt, 4); // speaker mask
            put16(fmt, s.format);
            fmt.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        }
        body.append("fmt ");
        put32(body, static_cast<quint32>(fmt.size()));
        body.append(fmt);
    }
    if (s.withData) {
        body.append("data");
        put32(body, static_cast<quint32>(s.declaredDataBytes >= 0 ? s.declaredDataBytes : s.dataBytes));
        body.append(QByteArray(s.dataBytes, '\0'));
    }
    QByteArray wav("RIFF");
    put32(wav, static_cast<quint32>(body.size()));
    return wav + body;
}

ApiResult upload(const QString& base, const QString& token, const QByteArray& wav, const QString& language = "en") {
    ApiRequest request;
    request.baseUrl = base;
    request.endpoint = "/api/transcribe";
    request.token = token;
    request.data = JsonObject{{"language", language}, {"prompt", ""}, {"model", "whisper-large-v3-turbo"}};
    request.files.push_back(FilePart{"audio", "audio.wav", wav, "audio/wav"});
    return apiCall(request);
}

ApiResult post(const QString& base, const QString& endpoint, const JsonObject& data, const QString& token = {}) {
    ApiRequest request;
    request.baseUrl = base;
    request.endpoint = endpoint;
    request.data = data;
    request.token = token;
    return apiCall(request);
}

JsonArray question() {
    return JsonArray{JsonObject{{"role", "system"}, {"content", "Answer briefly."}},
                     JsonObject{{"role", "user"}, {"content", "What is entropy? \u00e9"}}};
}

// The failure's message for QVERIFY2, which evaluates it even when the call succeeded.
template <typename R> QString why(const R& result) {
    return result.ok() ? QString() : result.error();
}

QString statusOf(const Result<TelegramLoginCheck>& check) {
    return check.ok() ? check.value().status : check.error();
}

bool isHex(const QString& text, int minLength) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    return text.size() >= minLength && hex.match(text).hasMatch();
}

// POST /login with an X-Forwarded-For header (which apiCall never sends); the HTTP status.
int loginStatus(const QString& base, const QString& name, const QString& password, const QString& forwardedFor) {
    httplib::Client client(base.toStdString());
    client.set_read_timeout(30); // a password check may take seconds on a busy machine
    const Json body(JsonObject{{"username", name}, {"password", password}});
    const auto reply = client.Post("/login", {{"X-Forwarded-For", "192.0.2.1, " + forwardedFor.toStdString()}},
                                   body.dump().toStdString(), "application/json");
    return reply ? reply->status : -1;
}

} // namespace

class TestService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void startsAndStopsCleanly_data();
    void startsAndStopsCleanly();
    void rejectsWrongUsage_data();
    void rejectsWrongUsage();
    void userCommands();
    void userNamesAreChecked_data();
    void userNamesAreChecked();
    void namesMatchInAnyCase();
    void namesDifferingOnlyInCaseFromBeforeKeepWorking();
    void loginAndMe();
    void loginRejects_data();
    void loginRejects();
    void protectedEndpointsNeedToken_data();
    void protectedEndpointsNeedToken();
    void codeSignIn();
    void pushedOutCodeHasExpired();
    void codeAndTokenExpire();
    void failedLoginsAreSlowedDown_data();
    void failedLoginsAreSlowedDown();
    void secretsStayOutOfLogAndData();
    void transcribesRealSpeech();
    void transcribeHearsTheLecturesWords();
    void transcribeFoldsLectureTextIntoPrompt();
    void transcribeChecksTheWav_data();
    void transcribeChecksTheWav();
    void transcribeRejectsOtherRequests();
    void transcribeForwardsToOpenAiServer();
    void transcribeDropsInventedText_data();
    void transcribeDropsInventedText();
    void transcribeFallsBackToPlainReply();
    void askForwardsToUpstream();
    void askUpstreamFailures_data();
    void askUpstreamFailures();
    void askWithoutUpstream();
    void askStreamsFromUpstream_data();
    void askStreamsFromUpstream();
    void askStreamPassesOnKeepAlives();
    void endlessStreamIsCutOff();
    void askRejectsMalformedRequests_data();
    void askRejectsMalformedRequests();
    void rateSession_data();
    void rateSession();
    void bodyLimitsAndUnknownPaths();

private:
    QString base() const { return m_service->url(); }

    std::unique_ptr<ServiceProcess> m_service;       // sphinx engine, no upstream model
    QString m_token;                                 // alice's session on m_service
    std::unique_ptr<RecordingHttpServer> m_upstream; // stands in for an OpenAI-compatible server
    std::unique_ptr<ServiceProcess> m_proxied;       // forwards everything to m_upstream
    QString m_proxiedToken;
};

void TestService::initTestCase() {
    m_service = std::make_unique<ServiceProcess>();
    QVERIFY(m_service->addUser(kAlice, kAlicePassword));
    QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
    const auto login = lectaro::client::ServiceClient(base()).login(kAlice, kAlicePassword);
    QVERIFY2(login.ok(), qPrintable(why(login)));
    m_token = login.value().token;

    m_upstream = std::make_unique<RecordingHttpServer>();
    QVERIFY(m_upstream->isListening());
    m_proxied = std::make_unique<ServiceProcess>(
        QStringList{}, QMap<QString, QString>{{"LECTARO_TRANSCRIBE_ENGINE", "openai"},
                                              {"LECTARO_UPSTREAM_URL", m_upstream->url() + "/v1/"},
                                              {"LECTARO_UPSTREAM_API_KEY", "sk-upstream-key"},
                                              {"LECTARO_UPSTREAM_MODELS", "whisper-large-v3-turbo=whisper-1"}});
    QVERIFY(m_proxied->addUser(kAlice, kAlicePassword));
    QVERIFY2(m_proxied->start(), qPrintable(m_proxied->failure()));
    const auto proxiedLogin = lectaro::client::ServiceClient(m_proxied->url()).login(kAlice, kAlicePassword);
    QVERIFY2(proxiedLogin.ok(), qPrintable(why(proxiedLogin)));
    m_proxiedToken = proxiedLogin.value().token;
}

void TestService::cleanupTestCase() {
    if (m_proxied)
        QCOMPARE(m_proxied->stop(SIGTERM), 0);
    if (m_service)
        QCOMPARE(m_service->stop(SIGTERM), 0);
    QVERIFY(!m_proxied || !m_proxied->output().contains("sk-upstream-key"));
}

void TestService::startsAndStopsCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestService::startsAndStopsCleanly() {
    QFETCH(int, signal);
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QVERIFY(QRegularExpression("^http://127\\.0\\.0\\.1:[1-9][0-9]*$").match(service.url()).hasMatch());
    QCOMPARE(service.output().count("listening on"), 1);

    QVERIFY(!ServiceClient(service.url()).withToken("").account().ok());
    QVERIFY(service.waitForOutput("GET /me 401 "));
    QVERIFY(QRegularExpression("GET /me 401 \\d+ ms\\n").match(QString::fromUtf8(service.output())).hasMatch());

    QCOMPARE(service.stop(signal), 0);
    QVERIFY(service.output().contains("lectaro-service stopped"));
}

void TestService::rejectsWrongUsage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2;
    QTest::newRow("unknown option") << QStringList{"--colour", "red"} << 2;
    QTest::newRow("bad listen") << QStringList{"--listen", "localhost"} << 2;
    QTest::newRow("confirm without user") << QStringList{"confirm", "ABC234"} << 2;
    QTest::newRow("user without name") << QStringList{"user", "add"} << 2;
    QTest::newRow("missing config") << QStringList{"--config", "/nonexistent/service.json", "user", "list"} << 1;
}

void TestService::rejectsWrongUsage() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    const CliRun run = m_service->cli(args);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(run.err.startsWith("lectaro-service: "));
}

void TestService::userCommands() {
    ServiceProcess service;
    QCOMPARE(service.cli({"user", "add", "bob"}, "first secret\n").exitCode, 0);
    QCOMPARE(service.cli({"user", "add", "carol"}, "carol's secret\n").exitCode, 0);
    CliRun run = service.cli({"user", "add", "bob"}, "again\n");
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("already exists"));
    QCOMPARE(service.cli({"user", "add", "no spaces"}, "x\n").exitCode, 1);
    QCOMPARE(service.cli({"user", "add", "dave"}, "").exitCode, 1); // no password given
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray("bob\ncarol\n"));

    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto before = lectaro::client::ServiceClient(service.url()).login("bob", "first secret");
    QVERIFY2(before.ok(), qPrintable(why(before)));

    // A new password ends the old sessions and replaces the old password.
    QCOMPARE(service.cli({"user", "passwd", "bob"}, "second secret\n").exitCode, 0);
    QCOMPARE(why(ServiceClient(service.url()).withToken(before.value().token).account()),
             QString("Invalid or expired token"));
    QCOMPARE(why(lectaro::client::ServiceClient(service.url()).login("bob", "first secret")),
             QString("Invalid username or password"));
    const auto after = lectaro::client::ServiceClient(service.url()).login("bob", "second secret");
    QVERIFY2(after.ok(), qPrintable(why(after)));
    QCOMPARE(service.cli({"user", "passwd", "nobody"}, "x\n").exitCode, 1);

    // Deleting a user ends their sessions too.
    QCOMPARE(service.cli({"user", "del", "bob"}).exitCode, 0);
    QCOMPARE(service.cli({"user", "del", "bob"}).exitCode, 1);
    QVERIFY(!ServiceClient(service.url()).withToken(after.value().token).account().ok());
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray("carol\n"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::userNamesAreChecked_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("letters") << "alice" << true;
    QTest::newRow("every allowed character") << "a.b_c@d-e9" << true;
    QTest::newRow("digit first") << "2nd" << true;
    QTest::newRow("64 characters") << QString(64, QChar('x')) << true;
    QTest::newRow("65 characters") << QString(65, QChar('x')) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("an option") << "-rf" << false;
    QTest::newRow("a dash") << "-" << false;
    QTest::newRow("this folder") << "." << false;
    QTest::newRow("the parent folder") << ".." << false;
    QTest::newRow("only dots") << "..." << false;
    QTest::newRow("hidden file") << ".profile" << false;
    QTest::newRow("underscore first") << "_x" << false;
    QTest::newRow("at first") << "@x" << false;
    QTest::newRow("space") << "no spaces" << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("non-ASCII letter") << "jos\u00e9" << false;
}

void TestService::userNamesAreChecked() {
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    ServiceProcess service;
    const CliRun run = service.cli({"user", "add", name}, "a password\n");
    QCOMPARE(run.exitCode, accepted ? 0 : 1);
    if (!accepted) {
        QCOMPARE(run.err, QByteArray("lectaro-service: a user name is 1 to 64 letters, digits and . _ @ -, and "
                                     "starts with a letter or a digit\n"));
    }
    QCOMPARE(service.cli({"user", "list"}).out, accepted ? name.toUtf8() + "\n" : QByteArray());
}

void TestService::namesMatchInAnyCase() {
    const lectaro::svctest::ConfigFile config(R"({"max_failed_logins_per_name": 3})");
    ServiceProcess service({"--config", config.path()});
    QVERIFY(service.addUser("Alice", "alice's password"));
    CliRun run = service.cli({"user", "add", "alice"}, "another password\n");
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("user alice already exists as Alice"), run.err.constData());
    QCOMPARE(service.cli({"user", "add", "ALICE"}, "another password\n").exitCode, 1);
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray("Alice\n")); // as written

    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::client::ServiceClient(service.url()).login("ALICE", "alice's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    QCOMPARE(ServiceClient(service.url()).withToken(login.value().token).account().value().username, QString("Alice"));
    // Guesses in other cases count for the same name.
    for (const QString& name : {QString("alice"), QString("aLiCe"), QString("ALICE")})
        QCOMPARE(why(lectaro::client::ServiceClient(service.url()).login(name, "guess")),
                 QString("Invalid username or password"));
    QVERIFY(why(lectaro::client::ServiceClient(service.url()).login("Alice", "alice's password"))
                .startsWith("Too many failed sign-in attempts"));
    QCOMPARE(service.cli({"user", "unlock", "alice"}).exitCode, 0);
    QVERIFY(lectaro::client::ServiceClient(service.url()).login("alice", "alice's password").ok());

    const auto start = ServiceClient(service.url()).startTelegramLogin();
    QVERIFY2(start.ok(), qPrintable(why(start)));
    run = service.cli({"confirm", start.value().code, "--user", "aLICE"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(" for Alice\n"), run.out.constData());
    QCOMPARE(ServiceClient(service.url()).checkTelegramLogin(start.value().authId).value().username, QString("Alice"));

    run = service.cli({"user", "passwd", "alice"}, "a new password\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("Changed the password of Alice"), run.out.constData());
    QVERIFY(lectaro::client::ServiceClient(service.url()).login("aLiCe", "a new password").ok());
    run = service.cli({"user", "del", "ALICE"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("Deleted user Alice\n"));
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray());
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::namesDifferingOnlyInCaseFromBeforeKeepWorking() {
    // A store from before names matched in any case may hold "bob" and "BOB" as two users.
    ServiceProcess service;
    QVERIFY(service.addUser("bob", "bob's password"));
    QVERIFY(service.addUser("carl", "carl's password"));
    QString error;
    QVERIFY2(service.execSql("UPDATE users SET username = 'BOB' WHERE username = 'carl'", &error), qPrintable(error));
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray("BOB\nbob\n"));

    QVERIFY2(service.start(), qPrintable(service.failure()));
    // The name as stored picks its user; any other spelling picks neither.
    const auto lower = lectaro::client::ServiceClient(service.url()).login("bob", "bob's password");
    QVERIFY2(lower.ok(), qPrintable(why(lower)));
    QCOMPARE(ServiceClient(service.url()).withToken(lower.value().token).account().value().username, QString("bob"));
    const auto upper = lectaro::client::ServiceClient(service.url()).login("BOB", "carl's password");
    QVERIFY2(upper.ok(), qPrintable(why(upper)));
    QCOMPARE(ServiceClient(service.url()).withToken(upper.value().token).account().value().username, QString("BOB"));
    QCOMPARE(why(lectaro::client::ServiceClient(service.url()).login("Bob", "bob's password")),
             QString("Invalid username or password"));
    const CliRun run = service.cli({"user", "del", "Bob"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QByteArray("lectaro-service: no user is named exactly Bob, and several differ from it only in "
                                 "case: BOB bob; give one of them as written\n"));
    QCOMPARE(service.cli({"user", "add", "Bob"}, "x\n").exitCode, 1);
    QCOMPARE(service.cli({"user", "passwd", "BOB"}, "a new password\n").exitCode, 0);
    QVERIFY(lectaro::client::ServiceClient(service.url()).login("BOB", "a new password").ok());
    QVERIFY(lectaro::client::ServiceClient(service.url()).login("bob", "bob's password").ok());
    QCOMPARE(service.cli({"user", "del", "bob"}).exitCode, 0);
    QCOMPARE(service.cli({"user", "list"}).out, QByteArray("BOB\n"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::loginAndMe() {
    const auto login = lectaro::client::ServiceClient(base()).login(kAlice, kAlicePassword);
    QVERIFY2(login.ok(), qPrintable(why(login)));
    QVERIFY2(isHex(login.value().token, 64), qPrintable(login.value().token));
    QVERIFY(login.value().token != m_token);

    const auto who = ServiceClient(base()).withToken(login.value().token).account();
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, kAlice);
}

void TestService::loginRejects_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << QByteArray(R"({"username": "alice", "password": "wrong"})")
                                    << "Invalid username or password";
    QTest::newRow("unknown user") << QByteArray(R"({"username": "mallory", "password": "correct horse battery"})")
                                  << "Invalid username or password";
    QTest::newRow("empty password") << QByteArray(R"({"username": "alice", "password": ""})")
                                    << "Invalid username or password";
    QTest::newRow("missing password") << QByteArray(R"({"username": "alice"})") << "username and password are required";
}

void TestService::loginRejects() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const ApiResult result = post(base(), "/login", Json::parse(body)->object());
    QVERIFY(!result.ok());
    QCOMPARE(why(result), message);
}

void TestService::protectedEndpointsNeedToken_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");
    const QString unknown = QString(64, QChar('a'));
    for (const QString& endpoint : QStringList{"/me", "/api/transcribe", "/api/ask", "/rate_session?rating=5"}) {
        QTest::addRow("%s without token", qPrintable(endpoint)) << endpoint << ""
                                                                << "Not authenticated";
        QTest::addRow("%s malformed token", qPrintable(endpoint)) << endpoint << "not-a-token"
                                                                  << "Invalid or expired token";
        QTest::addRow("%s unknown token", qPrintable(endpoint)) << endpoint << unknown << "Invalid or expired token";
    }
}

void TestService::protectedEndpointsNeedToken() {
    QFETCH(QString, endpoint);
    QFETCH(QString, token);
    QFETCH(QString, message);
    ApiResult result = ServiceError{};
    if (endpoint == "/me")
        result = apiCall(ApiRequest{"/me", std::nullopt, token, {}, 30, base()});
    else if (endpoint == "/api/transcribe")
        result = upload(base(), token, makeWav({}));
    else if (endpoint == "/api/ask")
        result =
            post(base(), endpoint, JsonObject{{"messages", question()}, {"model", "llama-3.3-70b-versatile"}}, token);
    else
        result = post(base(), endpoint, JsonObject{}, token);
    QVERIFY(!result.ok());
    QCOMPARE(why(result), message);
}

void TestService::codeSignIn() {
    const auto start = ServiceClient(base()).startTelegramLogin();
    QVERIFY2(start.ok(), qPrintable(why(start)));
    const QString code = start.value().code;
    const QString authId = start.value().authId;
    QVERIFY2(QRegularExpression("^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6}$").match(code).hasMatch(), qPrintable(code));
    QVERIFY2(isHex(authId, 32), qPrintable(authId));

    auto check = ServiceClient(base()).checkTelegramLogin(authId);
    QVERIFY2(check.ok(), qPrintable(why(check)));
    QCOMPARE(check.value().status, QString("pending"));
    QVERIFY(!check.value().confirmed);

    // The operator confirms; codes are accepted as people type them.
    CliRun run = m_service->cli({"confirm", "ZZZZZZ", "--user", kAlice});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("no sign-in is waiting"));
    QCOMPARE(m_service->cli({"confirm", code, "--user", "nobody"}).exitCode, 1);
    const QString typed = code.left(3).toLower() + "-" + code.mid(3);
    run = m_service->cli({"confirm", typed, "--user", kAlice});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains(code.toLatin1()));

    check = ServiceClient(base()).checkTelegramLogin(authId);
    QVERIFY2(check.ok(), qPrintable(why(check)));
    QVERIFY(check.value().confirmed);
    QCOMPARE(check.value().username, kAlice);
    QVERIFY(isHex(check.value().token, 64));
    const auto who = ServiceClient(base()).withToken(check.value().token).account();
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, kAlice);

    // The token goes out once; the attempt is over afterwards.
    const auto again = ServiceClient(base()).checkTelegramLogin(authId);
    QVERIFY2(again.ok(), qPrintable(why(again)));
    QCOMPARE(again.value().status, QString("expired"));
    QVERIFY(again.value().token.isEmpty());
    run = m_service->cli({"confirm", code, "--user", kAlice});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("already confirmed"));

    QCOMPARE(why(ServiceClient(base()).checkTelegramLogin(QString(64, QChar('0')))),
             QString("Unknown sign-in attempt"));
    QCOMPARE(ServiceClient(base()).checkTelegramLogin("../me").ok(), false);
}

void TestService::pushedOutCodeHasExpired() {
    // An address keeps 20 waiting codes; a 21st pushes the oldest out before anyone confirmed it.
    ServiceProcess service;
    QVERIFY(service.addUser("frank", "frank's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    std::vector<TelegramLoginStart> started;
    for (int i = 0; i < 21; ++i) {
        const auto start = ServiceClient(service.url()).startTelegramLogin();
        QVERIFY2(start.ok(), qPrintable(why(start)));
        started.push_back(start.value());
    }
    QCOMPARE(statusOf(ServiceClient(service.url()).checkTelegramLogin(started.front().authId)), QString("expired"));
    CliRun run = service.cli({"confirm", started.front().code, "--user", "frank"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, "lectaro-service: code " + started.front().code.toUtf8() + " has expired\n");

    // "Already confirmed" stays for a code that was, whether or not its token went out since.
    QCOMPARE(service.cli({"confirm", started[1].code, "--user", "frank"}).exitCode, 0);
    run = service.cli({"confirm", started[1].code, "--user", "frank"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, "lectaro-service: code " + started[1].code.toUtf8() + " was already confirmed\n");
    QCOMPARE(statusOf(ServiceClient(service.url()).checkTelegramLogin(started[1].authId)), QString("confirmed"));
    run = service.cli({"confirm", started[1].code, "--user", "frank"});
    QVERIFY2(run.err.contains("was already confirmed"), run.err.constData());
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::codeAndTokenExpire() {
    ServiceProcess service({"--code-ttl", "1", "--token-ttl", "5"});
    QVERIFY(service.addUser("erin", "erin's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));

    const auto start = ServiceClient(service.url()).startTelegramLogin();
    QVERIFY2(start.ok(), qPrintable(why(start)));
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(ServiceClient(service.url()).checkTelegramLogin(start.value().authId)),
                              QString("expired"), 20000);
    const CliRun run = service.cli({"confirm", start.value().code, "--user", "erin"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("expired"));

    const auto login = lectaro::client::ServiceClient(service.url()).login("erin", "erin's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    QVERIFY(ServiceClient(service.url()).withToken(login.value().token).account().ok());
    QTRY_VERIFY_WITH_TIMEOUT(!ServiceClient(service.url()).withToken(login.value().token).account().ok(), 20000);
    QCOMPARE(why(ServiceClient(service.url()).withToken(login.value().token).account()),
             QString("Invalid or expired token"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::failedLoginsAreSlowedDown_data() {
    QTest::addColumn<bool>("behindProxy");
    QTest::newRow("direct") << false;
    QTest::newRow("behind a trusted proxy") << true;
}

void TestService::failedLoginsAreSlowedDown() {
    QFETCH(bool, behindProxy);
    QTemporaryDir configDir;
    const QString config = configDir.filePath("service.json");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray limits = R"("max_failed_logins_per_name": 3, "max_failed_logins_per_address": 6)";
    file.write("{" + limits + (behindProxy ? R"(, "trusted_proxies": ["127.0.0.1"]})" : "}"));
    file.close();

    ServiceProcess service({"--config", config});
    QVERIFY(service.addUser("frank", "frank's password"));
    QVERIFY(service.addUser("grace", "grace's password"));
    QVERIFY(service.addUser("heidi", "heidi's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString attacker = "203.0.113.7";

    for (int i = 0; i < 3; ++i)
        QCOMPARE(loginStatus(service.url(), "frank", "guess", attacker), 401);
    // Now even the right password waits, for this name from the guessing address only. Behind a
    // trusted proxy that is the address the proxy forwards; otherwise every client here is
    // 127.0.0.1 and the header is ignored.
    QCOMPARE(loginStatus(service.url(), "frank", "frank's password", attacker), 429);
    QVERIFY(service.waitForOutput("POST /login 429 "));
    QCOMPARE(loginStatus(service.url(), "frank", "frank's password", "198.51.100.2"), behindProxy ? 200 : 429);
    QCOMPARE(loginStatus(service.url(), "grace", "grace's password", attacker), 200);

    // Failures spread over many names slow their address down (6 in all here) for names that
    // have not signed in from it before; grace has.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(loginStatus(service.url(), QString("guess%1").arg(i), "guess", attacker), 401);
    QCOMPARE(loginStatus(service.url(), "heidi", "heidi's password", attacker), 429);
    QCOMPARE(loginStatus(service.url(), "grace", "grace's password", attacker), 200);
    QCOMPARE(loginStatus(service.url(), "heidi", "heidi's password", "198.51.100.3"), behindProxy ? 200 : 429);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::secretsStayOutOfLogAndData() {
    const qsizetype mark = m_service->output().size();
    const auto start = ServiceClient(base()).startTelegramLogin();
    QVERIFY(start.ok());
    QVERIFY(ServiceClient(base()).checkTelegramLogin(start.value().authId).ok());
    QVERIFY(m_service->waitForOutput("GET /tg-auth/check/*** 200 ", mark));

    const QByteArray log = m_service->output();
    const QByteArray stored = m_service->storedData();
    QVERIFY(!stored.isEmpty());
    for (const QString& secret : {m_token, kAlicePassword, start.value().authId}) {
        QVERIFY2(!log.contains(secret.toLatin1()), qPrintable(secret));
        QVERIFY2(!stored.contains(secret.toLatin1()), qPrintable(secret));
    }
    QVERIFY(stored.contains("$argon2id$"));
    if (!ServiceProcess::usesPostgres())
        QCOMPARE(QFile::permissions(QDir(m_service->dataDir()).filePath("service.db")) & 0x0077,
                 QFileDevice::Permissions());
}

void TestService::transcribesRealSpeech() {
    QTemporaryDir dir;
    QString error;
    const QByteArray wav = speechWav(dir.path(), kSentence, &error);
    QVERIFY2(!wav.isEmpty(), qPrintable(error));

    const auto result = ServiceClient(base()).withToken(m_token).transcribe(wav, "en");
    QVERIFY2(result.ok(), qPrintable(why(result)));
    const QString text = result.value().text;
    QVERIFY2(text.contains("history") && text.contains("science"), qPrintable(text));

    // The decoder is reused: a second request on the same loaded model gives the same words.
    const auto again = ServiceClient(base()).withToken(m_token).transcribe(wav, "en-US");
    QVERIFY2(again.ok(), qPrintable(why(again)));
    QCOMPARE(again.value().text, text);
}

void TestService::transcribeHearsTheLecturesWords() {
    const auto features = lectaro::client::ServiceClient(base()).withToken(m_token).account();
    QVERIFY2(features.ok(), qPrintable(why(features)));
    QVERIFY(features.value().transcribeContext);

    QTemporaryDir dir;
    QString error;
    const QByteArray wav = speechWav(dir.path(), "What is the difference between mitosis and meiosis?", &error);
    QVERIFY2(!wav.isEmpty(), qPrintable(error));
    const QString slides = "Cell division. Mitosis: two identical cells. Meiosis: four gametes.\n"
                           "Prophase, metaphase, anaphase, telophase. Mitosis versus meiosis.";
    const auto heard = ServiceClient(base()).withToken(m_token).transcribe(wav, "en", slides);
    QVERIFY2(heard.ok(), qPrintable(why(heard)));
    QCOMPARE(heard.value().text, QString("what is the difference between mitosis and meiosis"));

    // More than 64 KB of text is refused with a clear message, before anything is decoded.
    const auto tooLong =
        ServiceClient(base()).withToken(m_token).transcribe(wav, "en", QString(64 * 1024 + 1, QChar(u'a')));
    QCOMPARE(why(tooLong),
             QString("The lecture text (\"context\") is larger than 64 KB; send at most its last 20000 characters"));
}

void TestService::transcribeFoldsLectureTextIntoPrompt() {
    m_upstream->clearRequests();
    m_upstream->setResponse("/v1/audio/transcriptions", 200, R"({"text": "ok"})");
    const QByteArray wav = makeWav({});
    auto sentPrompt = [this] {
        const QByteArray body = m_upstream->lastRequest().body;
        const QByteArray mark = "name=\"prompt\"\r\n\r\n";
        const qsizetype from = body.indexOf(mark);
        return from < 0 ? QByteArray()
                        : body.mid(from + mark.size(), body.indexOf("\r\n--", from) - from - mark.size());
    };
    const QByteArray hint = lectaro::config::transcriptionHint("en").toUtf8();

    QVERIFY(ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(wav, "en").ok());
    QCOMPARE(sentPrompt(), hint); // without lecture text the prompt is the hint alone

    QString lecture = "Slides: the Carnot cycle, isentropic compression, Boltzmann's constant.\n";
    for (int i = 0; i < 200; ++i)
        lecture += "and then the heat goes into the engine again. ";
    lecture += "Finally the Clausius inequality closes today's lecture.";
    QVERIFY(ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(wav, "en", lecture).ok());
    const QByteArray prompt = sentPrompt();
    QVERIFY2(prompt.size() <= 800, prompt.constData());
    QVERIFY2(prompt.startsWith(hint + ' '), prompt.constData());
    QVERIFY2(prompt.contains("Carnot") && prompt.contains("isentropic") && prompt.contains("Boltzmann"),
             prompt.constData()); // the rarest words
    QVERIFY2(prompt.endsWith("Finally the Clausius inequality closes today's lecture."), prompt.constData());
}

void TestService::transcribeChecksTheWav_data() {
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QString>("error"); // "" when the file is accepted

    WavSpec s;
    QTest::newRow("16 kHz mono PCM") << makeWav(s) << "";
    s.extensible = true;
    QTest::newRow("extensible PCM") << makeWav(s) << "";
    s = {};
    s.dataBytes = 0;
    QTest::newRow("no samples") << makeWav(s) << "";

    QTest::newRow("not a WAV") << QByteArray("ID3 this is an mp3 file, honest")
                               << "Audio is not a WAV file (no RIFF/WAVE header)";
    s = {};
    s.channels = 2;
    QTest::newRow("stereo") << makeWav(s) << "WAV audio must be mono (2 channels given)";
    s = {};
    s.rate = 44100;
    QTest::newRow("44.1 kHz") << makeWav(s) << "WAV audio must be 16000 Hz (44100 Hz given)";
    s = {};
    s.bits = 8;
    QTest::newRow("8-bit") << makeWav(s) << "WAV audio must be 16-bit (8-bit given)";
    s = {};
    s.format = 3;
    s.bits = 32;
    QTest::newRow("float") << makeWav(s) << "WAV audio must be PCM (format 3 given)";
    s = {};
    s.declaredDataBytes = 64000;
    QTest::newRow("truncated") << makeWav(s) << "WAV data chunk is truncated";
    s = {};
    s.dataBytes = 1001;
    QTest::newRow("half a sample") << makeWav(s) << "WAV data chunk does not hold whole 16-bit samples";
    s = {};
    s.withData = false;
    QTest::newRow("no data chunk") << makeWav(s) << "WAV file has no data chunk";
    s = {};
    s.withFormat = false;
    QTest::newRow("no format chunk") << makeWav(s) << "WAV file has no format chunk before its data";
    s = {};
    s.dataBytes = 25 * 1024 * 1024;
    QTest::newRow("over 25 MB") << makeWav(s) << "Audio file is larger than 25 MB";
}

void TestService::transcribeChecksTheWav() {
    QFETCH(QByteArray, wav);
    QFETCH(QString, error);
    const qsizetype mark = m_service->output().size();
    const ApiResult result = upload(base(), m_token, wav);
    if (error.isEmpty()) {
        QVERIFY2(result.ok(), qPrintable(why(result)));
        QVERIFY(result.value()[u"text"].isString());
    } else {
        QVERIFY(!result.ok());
        QCOMPARE(why(result), error);
        QVERIFY(m_service->waitForOutput("POST /api/transcribe 400 ", mark));
    }
}

void TestService::transcribeRejectsOtherRequests() {
    const qsizetype mark = m_service->output().size();
    // A language without a model names the ones there are.
    ApiResult result = upload(base(), m_token, makeWav({}), "de");
    QVERIFY(!result.ok());
    QCOMPARE(why(result), QString("No speech model for language \"de\"; this service has: en"));
    QVERIFY(m_service->waitForOutput("POST /api/transcribe 422 ", mark));

    ApiRequest noFile{"/api/transcribe", JsonObject{{"language", "en"}}, m_token, {}, 30, base()};
    QCOMPARE(why(apiCall(noFile)), QString("Expected a multipart form with the WAV file in \"audio\""));
    ApiRequest wrongField = noFile;
    wrongField.files.push_back(FilePart{"file", "audio.wav", makeWav({}), "audio/wav"});
    QCOMPARE(why(apiCall(wrongField)), QString("The form has no \"audio\" file"));
}

void TestService::transcribeForwardsToOpenAiServer() {
    m_upstream->clearRequests();
    m_upstream->setResponse("/v1/audio/transcriptions", 200, R"({"text": " Hello from upstream. "})");
    const QByteArray wav = makeWav({});
    const auto result = ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(wav, "fr");
    QVERIFY2(result.ok(), qPrintable(why(result)));
    QCOMPARE(result.value().text, QString(" Hello from upstream. "));

    QCOMPARE(m_upstream->requestCount(), 1);
    const auto sent = m_upstream->lastRequest();
    QCOMPARE(sent.path, QByteArray("/v1/audio/transcriptions"));
    QCOMPARE(sent.header("Authorization"), QByteArray("Bearer sk-upstream-key"));
    QVERIFY(sent.header("Content-Type").startsWith("multipart/form-data"));
    QVERIFY(sent.body.contains("name=\"model\"\r\n\r\nwhisper-1\r\n"));
    QVERIFY(sent.body.contains("name=\"language\"\r\n\r\nfr\r\n"));
    QVERIFY(sent.body.contains("name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + wav));

    const qsizetype mark = m_proxied->output().size();
    m_upstream->setResponse("/v1/audio/transcriptions", 401, R"({"error": {"message": "Invalid API Key"}})");
    const auto failed = ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(wav, "fr");
    QCOMPARE(why(failed), QString("The transcription server failed (HTTP 401): Invalid API Key"));
    QVERIFY(m_proxied->waitForOutput("POST /api/transcribe 502 ", mark));
}

// What a speech model writes over music and near-silence, and what the service keeps of it.
void TestService::transcribeDropsInventedText_data() {
    QTest::addColumn<QByteArray>("segments");
    QTest::addColumn<QString>("kept");
    auto seg = [](const char* text, double noSpeech = 0.05, double compression = 1.3) {
        return Json(JsonObject{{"text", text},
                               {"no_speech_prob", noSpeech},
                               {"compression_ratio", compression},
                               {"avg_logprob", -0.3}})
            .dump();
    };
    QTest::newRow("speech is kept") << "[" + seg(" Good morning.") + ", " + seg(" Today: waves.") + "]"
                                    << "Good morning. Today: waves.";
    QTest::newRow("probably not speech") << "[" + seg(" So the wave moves.") + ", " +
                                                seg(" Thank you for watching!", 0.91) + "]"
                                         << "So the wave moves.";
    QTest::newRow("all silence") << "[" + seg(" Thank you.", 0.8) + "]"
                                 << "";
    QTest::newRow("looping text") << "[" + seg(" I'm going to go. I'm going to go. I'm going to go.", 0.1, 3.1) + "]"
                                  << "";
    QTest::newRow("run of one sentence") << "[" + seg(" Subscribe to the channel.") + ", " +
                                                seg(" Subscribe to the channel.") + ", " +
                                                seg(" subscribe to the channel") + ", " + seg(" Next slide.") + "]"
                                         << "Next slide.";
    QTest::newRow("said twice stays once") << "[" + seg(" Yes.") + ", " + seg(" yes") + ", " + seg(" Go on.") + "]"
                                           << "Yes. Go on.";
    QTest::newRow("music symbols") << "[" + seg(" \u266a \u266a") + ", " + seg(" ...") + "]"
                                   << "";
    QTest::newRow("no segments at all") << QByteArray("[]") << "";
}

void TestService::transcribeDropsInventedText() {
    QFETCH(QByteArray, segments);
    QFETCH(QString, kept);
    m_upstream->clearRequests();
    m_upstream->setResponse("/v1/audio/transcriptions", 200,
                            R"({"task": "transcribe", "text": "whatever the model wrote", "segments": )" + segments +
                                "}");
    const auto result = ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(makeWav({}), "en");
    QVERIFY2(result.ok(), qPrintable(why(result)));
    QCOMPARE(result.value().text, kept);
    QCOMPARE(m_upstream->requestCount(), 1);
    QVERIFY(m_upstream->lastRequest().body.contains("name=\"response_format\"\r\n\r\nverbose_json\r\n"));
}

// A server that knows only the plain reply refuses the detailed one; the service asks again.
void TestService::transcribeFallsBackToPlainReply() {
    m_upstream->clearRequests();
    m_upstream->setHandler([](const RecordingHttpServer::Request& request) {
        if (request.body.contains("verbose_json"))
            return RecordingHttpServer::Response::json(R"({"error": {"message": "response_format not supported"}})",
                                                       400);
        return RecordingHttpServer::Response::json(R"({"text": "Plain words."})");
    });
    const auto result = ServiceClient(m_proxied->url()).withToken(m_proxiedToken).transcribe(makeWav({}), "en");
    m_upstream->setHandler({});
    QVERIFY2(result.ok(), qPrintable(why(result)));
    QCOMPARE(result.value().text, QString("Plain words."));
    QCOMPARE(m_upstream->requestCount(), 2);
    QVERIFY(m_upstream->lastRequest().body.contains("name=\"response_format\"\r\n\r\njson\r\n"));
}

void TestService::askForwardsToUpstream() {
    RecordingHttpServer upstream;
    upstream.setResponse("/v1/chat/completions", 200,
                         R"({"id": "c1", "choices": [{"index": 0, "message": {"role": "assistant", )"
                         R"("content": "Entropy measures disorder. \u00e9"}, "finish_reason": "stop"}]})");
    // This upstream comes from the configuration file.
    QTemporaryDir configDir;
    const QString config = configDir.filePath("service.json");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Json(JsonObject{{"upstream_url", upstream.url() + "/v1"},
                               {"upstream_api_key", "sk-ask-key"},
                               {"models", JsonObject{{"llama-3.3-70b-versatile", "local-model"}}}})
                   .dump());
    file.close();
    QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    ServiceProcess service({"--config", config});
    QVERIFY(service.addUser(kAlice, kAlicePassword));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    QVERIFY(service.output().contains("language model: configured"));
    const auto login = lectaro::client::ServiceClient(service.url()).login(kAlice, kAlicePassword);
    QVERIFY(login.ok());

    const auto answer = ServiceClient(service.url()).withToken(login.value().token).ask(question());
    QVERIFY2(answer.ok(), qPrintable(why(answer)));
    QCOMPARE(answer.value().content, QString("Entropy measures disorder. \u00e9"));

    QCOMPARE(upstream.requestCount(), 1);
    const auto sent = upstream.lastRequest();
    QCOMPARE(sent.path, QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.header("Authorization"), QByteArray("Bearer sk-ask-key"));
    QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
    const auto body = Json::parse(sent.body);
    QVERIFY(body);
    QCOMPARE((*body)[u"model"].toString(), QString("local-model"));
    QCOMPARE((*body)[u"messages"], Json(question()));
    QVERIFY(!service.output().contains("sk-ask-key"));
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestService::askStreamsFromUpstream_data() {
    QTest::addColumn<QList<QByteArray>>("pieces"); // the upstream's stream; empty: a whole JSON reply
    QTest::addColumn<QString>("result");           // "=" and the answer, or the start of the error
    auto delta = [](const char* text) {
        return QByteArray("data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"") + text + "\"}}]}\n\n";
    };
    QTest::newRow("written word by word")
        << QList<QByteArray>{delta("Entropy"), delta(" measures"), delta(" disorder."), "data: [DONE]\n\n"}
        << "=Entropy measures disorder.";
    QTest::newRow("upstream answers whole") << QList<QByteArray>{} << "=Whole answer.";
    QTest::newRow("upstream breaks off") << QList<QByteArray>{delta("Entropy")}
                                         << "The language model server ended its answer before it was complete";
    QTest::newRow("upstream ends after its head")
        << QList<QByteArray>{QByteArray()} << "The language model server broke off its answer";
}

void TestService::askStreamsFromUpstream() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, result);
    const auto me = lectaro::client::ServiceClient(m_proxied->url()).withToken(m_proxiedToken).account();
    QVERIFY(me.ok() && me.value().askStream);

    m_upstream->clearRequests();
    RecordingHttpServer::Response response =
        RecordingHttpServer::Response::json(R"({"choices": [{"message": {"content": "Whole answer."}}]})");
    if (!pieces.isEmpty()) {
        response.contentType = "text/event-stream";
        response.body.clear();
        response.pieces = pieces;
        response.streamIntervalMs = 30;
    }
    m_upstream->setResponse("/v1/chat/completions", response);
    QStringList progress;
    const auto answer = lectaro::client::ServiceClient(m_proxied->url())
                            .withToken(m_proxiedToken)
                            .askStreaming(question(), [&progress](const QString& soFar) {
                                progress << soFar;
                                return true;
                            });
    const auto sent = Json::parse(m_upstream->lastRequest().body);
    QVERIFY(sent);
    QCOMPARE((*sent)[u"stream"], Json(true));
    if (!result.startsWith('=')) {
        QVERIFY(!answer.ok());
        QVERIFY2(answer.error().startsWith(result), qPrintable(answer.error()));
        return;
    }
    QVERIFY2(answer.ok(), qPrintable(why(answer)));
    QCOMPARE(answer.value().content, result.mid(1));
    // Each piece reached the app on its own, as the upstream wrote it.
    QCOMPARE(progress.size(), pieces.isEmpty() ? 1 : 3);
    QCOMPARE(progress.last(), result.mid(1));
}

namespace {

// POSTs a streamed question to the service with a raw HTTP client; the answer's bytes go to
// `receive` as they come.
httplib::Result postStreamedQuestion(const QString& base, const QString& token,
                                     const std::function<bool(const char*, size_t)>& receive) {
    httplib::Client client(base.toStdString());
    client.set_read_timeout(120);
    const Json body(JsonObject{{"model", "m"}, {"messages", question()}, {"stream", true}});
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/ask";
    request.headers = {{"Authorization", "Bearer " + token.toStdString()}, {"Content-Type", "application/json"}};
    request.body = body.dump().toStdString();
    request.content_receiver = [&receive](const char* data, size_t size, uint64_t, uint64_t) {
        return receive(data, size);
    };
    return client.send(request);
}

} // namespace

void TestService::askStreamPassesOnKeepAlives() {
    // A model thinking for a long time sends comments meanwhile; the app must hear them too, or
    // it gives up on the silence.
    RecordingHttpServer::Response response;
    response.contentType = "text/event-stream";
    response.body.clear();
    response.pieces = {": keep-alive\n\n", ": keep-alive\n\n",
                       "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"Hi\"}}]}\n\n",
                       "data: [DONE]\n\n"};
    response.streamIntervalMs = 30;
    m_upstream->setResponse("/v1/chat/completions", response);
    QByteArray received;
    const auto result = postStreamedQuestion(m_proxied->url(), m_proxiedToken, [&](const char* data, size_t size) {
        received.append(data, static_cast<qsizetype>(size));
        return true;
    });
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    QCOMPARE(received.count(": keep-alive\n\n"), 2);
    QVERIFY2(received.indexOf(": keep-alive") < received.indexOf("\"Hi\""), received.constData());
    QVERIFY2(received.endsWith("data: [DONE]\n\n"), received.constData());
}

void TestService::endlessStreamIsCutOff() {
    // An upstream that never ends its answer: what went on is not kept, and the answer ends at the
    // size a whole reply may have.
    RecordingHttpServer::Response response;
    response.contentType = "text/event-stream";
    response.body.clear();
    response.streamChunk =
        "data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"" + QByteArray(65536, 'a') + "\"}}]}\n\n";
    m_upstream->setResponse("/v1/chat/completions", response);
    qint64 total = 0;
    QByteArray tail;
    const auto result = postStreamedQuestion(m_proxied->url(), m_proxiedToken, [&](const char* data, size_t size) {
        total += static_cast<qint64>(size);
        tail = (tail + QByteArray(data, static_cast<qsizetype>(size))).right(4096);
        return true;
    });
    m_upstream->setResponse("/v1/chat/completions", RecordingHttpServer::Response::json("{}"));
    QVERIFY(result);
    QVERIFY(total > 16 * 1024 * 1024);
    QVERIFY2(tail.contains("The language model's answer is longer than 16 MB; the rest was not read"),
             tail.right(300).constData());
}

void TestService::askUpstreamFailures_data() {
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("message"); // the start of the message the app sees

    QTest::newRow("key refused") << true << 401
                                 << QByteArray(R"({"error": {"message": "Invalid API Key", "type": "auth"}})")
                                 << QByteArray("application/json")
                                 << "The language model server failed (HTTP 401): Invalid API Key";
    QTest::newRow("detail") << true << 503 << QByteArray(R"({"detail": "model is loading"})")
                            << QByteArray("application/json")
                            << "The language model server failed (HTTP 503): model is loading";
    QTest::newRow("html page") << true << 500 << QByteArray("<html><body>Bad Gateway</body></html>\n")
                               << QByteArray("text/html")
                               << "The language model server failed (HTTP 500): <html><body>Bad Gateway</body></html>";
    QTest::newRow("reply without choices")
        << true << 200 << QByteArray(R"({"id": "x"})") << QByteArray("application/json")
        << "The language model server sent a reply without choices[0].message.content";
    QTest::newRow("unreachable") << false << 0 << QByteArray() << QByteArray()
                                 << "The language model server cannot be reached: ";
}

void TestService::askUpstreamFailures() {
    QFETCH(bool, reachable);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, message);

    std::unique_ptr<ServiceProcess> unreachable;
    ServiceProcess* service = m_proxied.get();
    QString token = m_proxiedToken;
    if (!reachable) {
        unreachable = std::make_unique<ServiceProcess>(
            QStringList{}, QMap<QString, QString>{{"LECTARO_UPSTREAM_URL", RecordingHttpServer::refusingUrl()}});
        QVERIFY(unreachable->addUser(kAlice, kAlicePassword));
        QVERIFY2(unreachable->start(), qPrintable(unreachable->failure()));
        const auto login = lectaro::client::ServiceClient(unreachable->url()).login(kAlice, kAlicePassword);
        QVERIFY2(login.ok(), qPrintable(why(login)));
        service = unreachable.get();
        token = login.value().token;
    }
    m_upstream->clearRequests();
    m_upstream->setResponse("/v1/chat/completions", status, body, contentType);
    const qsizetype mark = service->output().size();

    const auto answer = ServiceClient(service->url()).withToken(token).ask(question());
    QVERIFY2(why(answer).startsWith(message), qPrintable(why(answer)));
    QVERIFY(service->waitForOutput("POST /api/ask 502 ", mark));
    QCOMPARE(m_upstream->requestCount(), reachable ? 1 : 0);
    if (unreachable)
        QCOMPARE(unreachable->stop(SIGTERM), 0);
}

void TestService::askWithoutUpstream() {
    const qsizetype mark = m_service->output().size();
    const auto answer = ServiceClient(base()).withToken(m_token).ask(question());
    QVERIFY(!answer.ok());
    QVERIFY2(why(answer).startsWith("No language model is configured: set \"upstream_url\""), qPrintable(why(answer)));
    QVERIFY(why(answer).contains("LECTARO_UPSTREAM_URL"));
    QVERIFY(m_service->waitForOutput("POST /api/ask 503 ", mark));
}

void TestService::askRejectsMalformedRequests_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    const QString messages = "\"messages\" must be a non-empty list of {\"role\": \"system\"|\"user\"|\"assistant\", "
                             "\"content\": text}";
    QTest::newRow("no messages") << QByteArray(R"({"model": "m"})") << messages;
    QTest::newRow("empty messages") << QByteArray(R"({"messages": [], "model": "m"})") << messages;
    QTest::newRow("unknown role") << QByteArray(R"({"messages": [{"role": "tool", "content": "x"}], "model": "m"})")
                                  << messages;
    QTest::newRow("content not text") << QByteArray(R"({"messages": [{"role": "user", "content": 5}], "model": "m"})")
                                      << messages;
    QTest::newRow("no model") << QByteArray(R"({"messages": [{"role": "user", "content": "x"}]})")
                              << "\"model\" must be a model name";
}

void TestService::askRejectsMalformedRequests() {
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const ApiResult result = post(base(), "/api/ask", Json::parse(body)->object(), m_token);
    QVERIFY(!result.ok());
    QCOMPARE(why(result), message);
}

void TestService::rateSession_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("stored"); // 0: rejected
    for (int rating = 1; rating <= 5; ++rating)
        QTest::addRow("%d", rating) << QString("/rate_session?rating=%1").arg(rating) << rating;
    for (const QString& bad : QStringList{"0", "6", "x", "", "3.5", "-1", "55"})
        QTest::addRow("rating=%s", qPrintable(bad)) << "/rate_session?rating=" + bad << 0;
    QTest::newRow("no rating") << QString("/rate_session") << 0;
}

void TestService::rateSession() {
    QFETCH(QString, endpoint);
    QFETCH(int, stored);
    const QByteArray before = m_service->cli({"ratings"}).out;
    const ApiResult result = post(base(), endpoint, JsonObject{}, m_token);
    const QByteArray after = m_service->cli({"ratings"}).out;
    if (stored == 0) {
        QVERIFY(!result.ok());
        QCOMPARE(why(result), QString("rating must be a whole number from 1 to 5"));
        QCOMPARE(after, before);
        return;
    }
    QVERIFY2(result.ok(), qPrintable(why(result)));
    const QByteArray added = after.mid(before.size());
    QVERIFY2(
        QRegularExpression(QString("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)? alice %1\\n$").arg(stored))
            .match(QString::fromUtf8(added))
            .hasMatch(),
        added.constData());
}

void TestService::bodyLimitsAndUnknownPaths() {
    const qsizetype mark = m_service->output().size();
    const ApiResult big = post(base(), "/login", JsonObject{{"username", kAlice}, {"password", QString(1100000, 'x')}});
    QCOMPARE(why(big), QString("Request body is larger than 1 MB"));

    const ApiResult huge = upload(base(), m_token, QByteArray(27 * 1024 * 1024, 'x'));
    QCOMPARE(why(huge), QString("Request body is too large"));
    QVERIFY(m_service->waitForOutput("POST /api/transcribe 413 ", mark));

    const ApiResult unknown = apiCall(ApiRequest{"/nothing/here", std::nullopt, {}, {}, 30, base()});
    QCOMPARE(why(unknown), QString("Not found"));
    QVERIFY(m_service->waitForOutput("GET /nothing/here 404 ", mark));
}

QTEST_GUILESS_MAIN(TestService)
#include "test_service.moc"
