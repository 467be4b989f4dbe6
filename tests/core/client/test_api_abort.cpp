#include "core/client/ApiRequest.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"

#include <QTest>

#include <atomic>
#include <future>

using namespace lectaro;
using test::RecordingHttpServer;

// A request made under an AbortScope ends when its flag is set, instead of waiting out a server
// that never answers; other threads' requests are not affected.
class TestApiAbort : public QObject {
    Q_OBJECT

    static client::ApiRequest transcribeRequest(const RecordingHttpServer& server) {
        client::ApiRequest request;
        request.endpoint = QStringLiteral("/api/transcribe");
        request.data = util::JsonObject{};
        request.baseUrl = server.url();
        request.timeoutSeconds = 30;
        return request;
    }

private Q_SLOTS:
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() { m_dir.reset(); }

    void settingTheFlagEndsAHungRequest() {
        RecordingHttpServer server;
        server.setDefaultResponse(RecordingHttpServer::Response::silent());
        std::atomic<bool> closing{false};
        auto call = std::async(std::launch::async, [&] {
            const client::AbortScope scope(closing);
            return client::apiCall(transcribeRequest(server));
        });
        QVERIFY(server.waitForRequests(1, 10000));
        closing = true;
        // Well before the request's own 30-second limit.
        QCOMPARE(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const client::ApiResult result = call.get();
        QVERIFY(!result.ok());
        QCOMPARE(result.error(), QStringLiteral("Request cancelled"));
    }

    void flagAlreadySetSendsNothing() {
        RecordingHttpServer server;
        std::atomic<bool> closing{true};
        const client::AbortScope scope(closing);
        const client::ApiResult result = client::apiCall(transcribeRequest(server));
        QCOMPARE(result.error(), QStringLiteral("Request cancelled"));
        QCOMPARE(server.requestCount(), 0);
    }

    // The scope belongs to its thread and ends with it: a request on another thread, or after the
    // scope, goes through.
    void scopeIsPerThreadAndEnds() {
        RecordingHttpServer server;
        server.setResponse("/api/transcribe", 200, R"({"text": "ok"})");
        std::atomic<bool> closing{true};
        {
            const client::AbortScope scope(closing);
            auto other = std::async(std::launch::async, [&] { return client::apiCall(transcribeRequest(server)); });
            QVERIFY(other.get().ok());
        }
        QVERIFY(client::apiCall(transcribeRequest(server)).ok());
    }

private:
    std::unique_ptr<test::TempDataDir> m_dir;
};

QTEST_APPLESS_MAIN(TestApiAbort)
#include "test_api_abort.moc"
