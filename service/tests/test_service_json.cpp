// JSON request bodies built to cost the service time or memory: more members, values or nesting
// than any request needs, and questions of too many messages or parts, are refused with 413 on
// the real binary, while the app's own largest question still goes through.
#include "ServiceProcess.h"

#include "core/answering/Presets.h"
#include "core/client/ServiceClient.h"
#include "support/RecordingHttpServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>
#include <signal.h>

#include <memory>

using lectaro::svctest::ServiceProcess;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

namespace {

// signInWithinTheLimitsStillWorks spells this name and password out inside its JSON text, so a
// change here has to be made there too.
const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("correct horse battery");

// An object of `count` members, each a number under its own name, about 16 bytes a member.
QByteArray manyMembers(int count) {
    QByteArray text = "{";
    // Padding with a letter keeps the names distinct and equally long: 7 becomes "kkkkk7" and
    // 59999 becomes "k59999". The first member goes without a comma, so a count of 0 gives a valid
    // empty object.
    for (int i = 0; i < count; ++i)
        text += (i ? ", \"" : "\"") + QByteArray::number(i).rightJustified(6, 'k') + "\": " + QByteArray::number(i);
    return text + "}";
}

// The messages are pasted in as text, so the caller must pass a complete JSON array.
QByteArray question(const QByteArray& messages) {
    return R"({"model": "m", "messages": )" + messages + "}";
}

// `count` messages of one letter each.
QByteArray tinyMessages(int count) {
    // The last message is added apart because it takes no comma: 65 gives 64 repeats and one more.
    // The count must be at least 1, since 0 would still produce one message.
    return "[" + QByteArray(R"({"role": "user", "content": "q"}, )").repeated(count - 1) +
           R"({"role": "user", "content": "q"}])";
}

// The arrays sit inside an object, which adds a level of its own around the given depth.
QByteArray nested(int depth) {
    return R"({"username": )" + QByteArray(depth, '[') + "1" + QByteArray(depth, ']') + "}";
}

} // namespace

// One service and one upstream serve all the tests. Bodies written as raw text go through post(),
// while the app's own question goes through ServiceClient. No reset runs between tests, so a test
// that looks at the upstream's record clears it first.
class TestServiceJson : public QObject {
    Q_OBJECT

    QTemporaryDir m_configDir;
    // Declared before m_service so that it outlives it; the service's config holds this server's
    // URL.
    RecordingHttpServer m_upstream;
    std::unique_ptr<ServiceProcess> m_service;
    QString m_token;

    // Sends the body exactly as given, with the token on every path, even /login. The result is
    // false when no HTTP response arrived, so callers check it before they read the status.
    httplib::Result post(const std::string& path, const QByteArray& body) {
        httplib::Client client(m_service->url().toStdString());
        client.set_read_timeout(60);
        client.set_write_timeout(60);
        const httplib::Headers headers{{"Authorization", "Bearer " + m_token.toStdString()}};
        if (path != "/api/transcribe/stream")
            return client.Post(path, headers, body.toStdString(), "application/json");
        // Streamed audio comes chunked, its settings line first.
        return client.Post(
            path, headers,
            [&body](size_t, httplib::DataSink& sink) {
                // The whole body goes out in one call, so the offset is ignored. The captured
                // reference stays valid because Post returns only once the exchange is over.
                sink.write(body.constData(), static_cast<size_t>(body.size()));
                // Ends the chunked body. Without it the provider would be called again and send
                // the same bytes once more.
                sink.done();
                return true;
            },
            "application/octet-stream");
    }

private Q_SLOTS:
    void initTestCase() {
        const QString config = m_configDir.filePath("service.json");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(Json(JsonObject{{"upstream_url", m_upstream.url() + "/v1"}}).dump());
        file.close();
        m_service = std::make_unique<ServiceProcess>(QStringList{"--config", config});
        QVERIFY(m_service->addUser(kAlice, kAlicePassword));
        QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
        const auto login = lectaro::client::ServiceClient(m_service->url()).login(kAlice, kAlicePassword);
        QVERIFY2(login.ok(), qPrintable(login.ok() ? QString() : login.error()));
        m_token = login.value().token;
        // Set once for the whole run, as no test here replaces this response.
        m_upstream.setResponse("/v1/chat/completions", 200,
                               R"({"choices": [{"message": {"role": "assistant", "content": "Yes."}}]})");
    }
    void cleanupTestCase() {
        if (m_service) {
            // Stopping first lets the failure message include what the service wrote while
            // shutting down. Only the last 2000 bytes are shown.
            const int status = m_service->stop(SIGTERM);
            QVERIFY2(status == 0, m_service->output().right(2000).constData());
        }
    }

    void bodiesBeyondWhatARequestNeedsAreRefused_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("detail");
        // Under the 1 MB limit, and before sign-in.
        QTest::newRow("/login, 60000 members") << QByteArray("/login") << manyMembers(60000)
                                               << "Request body is too complex: an object of more than 64 members";
        // Only two distinct names occur here, so a count taken after duplicates were merged would
        // find 2 members and miss the limit. The repeats themselves have to count.
        QTest::newRow("/login, one name repeated")
            << QByteArray("/login") << "{" + QByteArray(R"("username": "a", )").repeated(60000) + R"("password": ""})"
            << "Request body is too complex: an object of more than 64 members";
        QTest::newRow("/login, nested 17 deep")
            << QByteArray("/login") << nested(17) << "Request body is too complex: nesting deeper than 16";
        // One member and one array keep this body within the member and nesting limits, so its
        // 60,001 zeros trip the value limit alone.
        QTest::newRow("/tg-auth/start, 60000 values")
            << QByteArray("/tg-auth/start") << R"({"a": [)" + QByteArray("0, ").repeated(60000) + "0]}"
            << "Request body is too complex: more than 4096 values";
        // 15.75 MB of tiny messages under the 16 MB limit of questions.
        QTest::newRow("/api/ask, 450000 messages") << QByteArray("/api/ask") << question(tinyMessages(450000))
                                                   << "Request body is too complex: more than 4096 values";
        // One message over the limit. The body has only a few hundred values, so the general
        // limits let it pass and the question's own limit has to refuse it.
        QTest::newRow("/api/ask, 65 messages")
            << QByteArray("/api/ask") << question(tinyMessages(65)) << "A question may carry at most 64 messages";
        // Eight repeated parts and the closing one make 9, one over the limit.
        // largestQuestionOfTheAppGoesThrough sends 8 and expects success.
        QTest::newRow("/api/ask, 9 parts") << QByteArray("/api/ask")
                                           << question(R"([{"role": "user", "content": [)" +
                                                       QByteArray(R"({"type": "text", "text": "q"}, )").repeated(8) +
                                                       R"({"type": "text", "text": "q"}]}])")
                                           << "A message may carry at most 8 content parts";
        // The newline ends the settings line; no audio follows it.
        QTest::newRow("/api/transcribe/stream settings, 65 members")
            << QByteArray("/api/transcribe/stream") << manyMembers(65) + "\n"
            << "The settings line is too complex: an object of more than 64 members";
    }
    void bodiesBeyondWhatARequestNeedsAreRefused() {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, detail);
        m_upstream.clearRequests();
        // Several rows post to the same path and expect the same log line, so only output written
        // after this point may count.
        const qsizetype mark = m_service->output().size();
        const auto reply = post(path.toStdString(), body);
        QVERIFY2(reply, qPrintable(QString::fromStdString(httplib::to_string(reply.error()))));
        QCOMPARE(reply->status, 413);
        const auto answer = Json::parse(QByteArray::fromStdString(reply->body));
        QVERIFY2(answer, reply->body.c_str());
        // The expected text is a prefix, so the service may add further detail after it.
        QVERIFY2((*answer)[u"detail"].toString().startsWith(detail), reply->body.c_str());
        QVERIFY(m_service->waitForOutput("POST " + path + " 413 ", mark));
        QCOMPARE(m_upstream.requestCount(), 0);
    }

    void largestQuestionOfTheAppGoesThrough() {
        // The app's own request at its fullest: a long history, lecture text and a captured window.
        lectaro::answering::AskInput input;
        input.question = "What does the slide show?";
        input.context = QString(5000, 'c');
        for (int i = 0; i < 20; ++i)
            input.history.push_back(
                {i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), QString(500, QLatin1Char('h'))});
        // 2,097,152 characters, which puts this request above the 1 MB limit of other bodies.
        input.image = QString(2 * 1024 * 1024, 'A');
        // The messages come from the app's own code rather than a copy, so if that code grows past
        // the service's limits, this test fails.
        const auto request = lectaro::answering::composeRequest(input);
        const JsonArray messages = lectaro::answering::requestMessagesJson(request).array();
        m_upstream.clearRequests();
        const auto answer = lectaro::client::ServiceClient(m_service->url()).withToken(m_token).ask(messages);
        QVERIFY2(answer.ok(), qPrintable(answer.ok() ? QString() : answer.error()));
        QCOMPARE(answer.value().content, QString("Yes."));
        QCOMPARE((*Json::parse(m_upstream.lastRequest().body))[u"messages"], Json(messages));

        // Exactly at the limits of a question: 64 messages, the last of 8 parts.
        const QByteArray full =
            question("[" + QByteArray(R"({"role": "user", "content": "q"}, )").repeated(63) +
                     R"({"role": "user", "content": [)" + QByteArray(R"({"type": "text", "text": "q"}, )").repeated(7) +
                     R"({"type": "text", "text": "q"}]}])");
        // Sent with post() because the body is already JSON text. Together with the rows of 65
        // messages and 9 parts, it pins both limits from each side.
        const auto reply = post("/api/ask", full);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }

    void signInWithinTheLimitsStillWorks() {
        // Members the service does not read are no fault, as long as there are not too many.
        QByteArray body = manyMembers(60);
        // Removes the closing brace so that two more members can be appended. That makes 60 + 2 =
        // 62, within the limit of 64.
        body.chop(1);
        body += ", \"username\": \"alice\", \"password\": \"correct horse battery\"}";
        const auto reply = post("/login", body);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
};

QTEST_GUILESS_MAIN(TestServiceJson)
#include "test_service_json.moc"
