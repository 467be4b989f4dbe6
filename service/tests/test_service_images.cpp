// Questions that carry a captured window: the service forwards the image parts, picks the vision
// model, takes the larger body and says clearly when the upstream cannot take images.
#include "ServiceProcess.h"

#include "core/client/ApiRequest.h"
#include "core/client/ServiceClient.h"
#include "support/RecordingHttpServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <memory>

using namespace lectaro::client;
using lectaro::svctest::ServiceProcess;
using lectaro::test::RecordingHttpServer;
using lectaro::util::Json;
using lectaro::util::JsonArray;
using lectaro::util::JsonObject;

namespace {

const QString kAlice = QStringLiteral("alice");
const QString kAlicePassword = QStringLiteral("correct horse battery");

JsonObject imagePart(const QString& url) {
    return JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", url}}}};
}

// A system message and a user message with a text part and an image part.
JsonArray questionWithImage(const QString& url) {
    // Only the user message has an array as its content. The system message keeps a plain string,
    // so one request carries both forms.
    return JsonArray{JsonObject{{"role", "system"}, {"content", "Answer briefly."}},
                     JsonObject{{"role", "user"},
                                {"content", JsonArray{JsonObject{{"type", "text"}, {"text", "What is on the slide?"}},
                                                      imagePart(url)}}}};
}

// Gives an empty string on success, so error() is read only from a failed result. The check macros
// can evaluate their message even when the check passes.
template <typename R> QString why(const R& result) {
    return result.ok() ? QString() : result.error();
}

} // namespace

// One service process and one recording upstream serve all the tests. initTestCase starts the
// service and stores the token, and init resets the upstream before each test and each data row.
// The tests ask through ServiceClient, then check the client's answer along with the upstream's
// record or the service's output.
class TestServiceImages : public QObject {
    Q_OBJECT

    QTemporaryDir m_configDir;
    // Declared before m_service and so destroyed after it, because the service is configured with
    // this server's URL.
    RecordingHttpServer m_upstream;
    std::unique_ptr<ServiceProcess> m_service;
    QString m_token;

private Q_SLOTS:
    // The config file has to be closed, and so flushed, before the service starts. The login needs
    // both the account and a running service.
    void initTestCase() {
        const QString config = m_configDir.filePath("service.json");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The two model names differ, so the name in a forwarded request shows which setting the
        // service used.
        file.write(Json(JsonObject{{"upstream_url", m_upstream.url() + "/v1"},
                                   {"models", JsonObject{{"llama-3.3-70b-versatile", "text-model"}}},
                                   {"vision_model", "vision-model"}})
                       .dump());
        file.close();
        m_service = std::make_unique<ServiceProcess>(QStringList{"--config", config});
        QVERIFY(m_service->addUser(kAlice, kAlicePassword));
        QVERIFY2(m_service->start(), qPrintable(m_service->failure()));
        const auto login = lectaro::client::ServiceClient(m_service->url()).login(kAlice, kAlicePassword);
        QVERIFY2(login.ok(), qPrintable(why(login)));
        m_token = login.value().token;
    }
    void cleanupTestCase() {
        // The pointer is still null if initTestCase failed before creating the service, for
        // example when the config file could not be opened.
        if (m_service)
            QCOMPARE(m_service->stop(SIGTERM), 0);
    }
    void init() {
        // Without this reset, requests and error responses left by one test or row would spoil the
        // counts and answers of the next.
        m_upstream.clearRequests();
        m_upstream.setResponse("/v1/chat/completions", 200,
                               R"({"choices": [{"message": {"role": "assistant", "content": "A graph."}}]})");
    }

    void imagePartsGoToTheVisionModel() {
        // A capture of several megabytes: more than the 1 MB other JSON bodies may have.
        const QString url = "data:image/png;base64," + QString(3 * 1024 * 1024, 'A');
        // The URL is 22 characters of prefix and 3,145,728 of payload. That payload length divides
        // by 4, so it is valid base64 without padding.
        const auto answer = ServiceClient(m_service->url()).withToken(m_token).ask(questionWithImage(url));
        QVERIFY2(answer.ok(), qPrintable(why(answer)));
        QCOMPARE(answer.value().content, QString("A graph."));

        QCOMPARE(m_upstream.requestCount(), 1);
        const auto sent = Json::parse(m_upstream.lastRequest().body);
        QVERIFY(sent);
        QCOMPARE((*sent)[u"model"].toString(), QString("vision-model"));
        // Compares the whole message list, so a changed role, text or image URL fails the test,
        // not just a missing image.
        QCOMPARE((*sent)[u"messages"], Json(questionWithImage(url)));

        // A question without an image keeps the mapped text model.
        m_upstream.clearRequests();
        const JsonArray plain{JsonObject{{"role", "user"}, {"content", "And in words?"}}};
        QVERIFY(ServiceClient(m_service->url()).withToken(m_token).ask(plain).ok());
        QCOMPARE((*Json::parse(m_upstream.lastRequest().body))[u"model"].toString(), QString("text-model"));
    }

    void upstreamWithoutImagesGetsAClearAnswer_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("400") << 400;
        QTest::newRow("422") << 422;
    }
    void upstreamWithoutImagesGetsAClearAnswer() {
        QFETCH(int, status);
        m_upstream.setResponse("/v1/chat/completions", status,
                               R"({"error": {"message": "image input is not supported by this model"}})");
        // Both rows wait for the same log line, so the search starts after the output so far.
        // Otherwise the line from the 400 row could satisfy the 422 row.
        const qsizetype mark = m_service->output().size();
        const auto answer = ServiceClient(m_service->url())
                                .withToken(m_token)
                                .ask(questionWithImage("data:image/png;base64,iVBORw0KGgo="));
        QVERIFY(!answer.ok());
        QVERIFY2(why(answer).startsWith(QString("The language model \"vision-model\" cannot take images (HTTP %1): "
                                                "image input is not supported by this model")
                                            .arg(status)),
                 qPrintable(why(answer)));
        // The service answers 422 in both rows. The upstream's own status appears only in the
        // message, as "(HTTP 400)" or "(HTTP 422)".
        QVERIFY(m_service->waitForOutput("POST /api/ask 422 ", mark));
    }

    void malformedImagePartsAreRefused_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("address the upstream would fetch") << "https://example.invalid/slide.png";
        QTest::newRow("not an image") << "data:text/html;base64,PGI+";
        QTest::newRow("not base64") << "data:image/png,rawbytes";
    }
    void malformedImagePartsAreRefused() {
        QFETCH(QString, url);
        const auto answer = ServiceClient(m_service->url()).withToken(m_token).ask(questionWithImage(url));
        QVERIFY(!answer.ok());
        QVERIFY2(why(answer).startsWith("A message's content parts must be"), qPrintable(why(answer)));
        // The count relies on init having cleared the record. Zero shows that the part was refused
        // before anything was forwarded.
        QCOMPARE(m_upstream.requestCount(), 0);
    }

    void askBodyLimit() {
        // The payload alone is 17 × 1,048,576 = 17,825,792 characters, already past 16 MB
        // (16,777,216) before the JSON around it is counted.
        const QString url = "data:image/png;base64," + QString(17 * 1024 * 1024, 'A');
        const auto answer = ServiceClient(m_service->url()).withToken(m_token).ask(questionWithImage(url));
        QVERIFY(!answer.ok());
        QVERIFY2(why(answer).contains("larger than 16 MB"), qPrintable(why(answer)));
        QCOMPARE(m_upstream.requestCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceImages)
#include "test_service_images.moc"
