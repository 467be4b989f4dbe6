// What a hostile service can send, shown by the real windows offscreen: HTML error pages (one with
// an image of /dev/zero), control and direction characters, megabyte replies without a space,
// and redirects carrying a user or a token. Every such text is shown as plain, cleaned, bounded
// text, and a redirect never signs anyone in.
#include "core/config/ConfigStore.h"
#include "platform/PlatformFactory.h"
#include "support/KeyringSession.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/login/LoginWindow.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

using namespace lectaro;
using test::RecordingHttpServer;
using Response = RecordingHttpServer::Response;

Q_DECLARE_METATYPE(lectaro::test::RecordingHttpServer::Response)

namespace {

const QChar kZeroWidthSpace(0x200B);
const QChar kEllipsis(0x2026);
const QString kImageOfDevZero = QStringLiteral(R"(<html><body><h1>Denied</h1><img src="/dev/zero"></body></html>)");

Response errorPage(int status, const QByteArray& body, const QByteArray& contentType = "text/html") {
    Response r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

QByteArray detailJson(const QString& detail) {
    return "{\"detail\": \"" + detail.toUtf8() + "\"}";
}

// Whether the text still holds a character that plain text would act on or hide.
bool hasControlOrDirection(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\n' && u != u'\t') || (u >= 0x7f && u <= 0x9f) || u == 0x061C || u == 0x200E ||
            u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

QString withoutBreaks(QString text) {
    return text.remove(kZeroWidthSpace);
}

// The longest stretch without a break opportunity (white space or a zero-width space).
qsizetype longestRun(const QString& text) {
    qsizetype longest = 0;
    qsizetype run = 0;
    for (QChar c : text) {
        run = (c.isSpace() || c == kZeroWidthSpace) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

QLabel* labelShowing(QWidget* window, const QString& text) {
    const auto labels = window->findChildren<QLabel*>();
    for (QLabel* label : labels)
        if (label->text() == text && label->isVisible())
            return label;
    return nullptr;
}

void writeConfig(const test::TempDataDir& dir, const QByteArray& json) {
    QFile file(dir.filePath(QStringLiteral("config.json")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
}

} // namespace

class TestHostileReplies : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDataDir> m_dir;
    std::unique_ptr<RecordingHttpServer> m_server;

    std::unique_ptr<ui::LoginWindow> loginWindow() {
        auto window = std::make_unique<ui::LoginWindow>();
        window->setServiceClient(lectaro::client::ServiceClient(m_server->url()));
        window->show();
        return window;
    }

    // Runs one transcription through the overlay's pipeline on a worker, as the listener does.
    void transcribeOnWorker(ui::AssistantApp& app, const std::function<bool()>& done) {
        std::thread worker([&app] { app.pipeline().onAudioChunk(QByteArray("RIFF-not-really-audio"), false); });
        QTRY_VERIFY_WITH_TIMEOUT(done(), 20000);
        worker.join();
    }

private Q_SLOTS:
    void initTestCase() {
        if (test::KeyringSession::isActive())
            config::setCredentialStore(platform::createCredentialStore());
    }
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        m_server = std::make_unique<RecordingHttpServer>();
        QVERIFY(m_server->isListening());
        config::clearAuthToken();
    }
    void cleanup() {
        config::clearAuthToken();
        m_server.reset();
        m_dir.reset();
    }

    // ---- Sign-in window ------------------------------------------------------------------------

    void loginShowsServerTextPlain_data() {
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("shown");
        QTest::newRow("401 page with an image of /dev/zero")
            << errorPage(401, kImageOfDevZero.toUtf8()) << kImageOfDevZero;
        QTest::newRow("500 page with markup")
            << errorPage(500, "<b>Server</b> <a href='x'>error</a>") << QString("<b>Server</b> <a href='x'>error</a>");
        QTest::newRow("direction override")
            << errorPage(401, detailJson(QStringLiteral("Account \u202Eevil\u202C locked")), "application/json")
            << QString("Account evil locked");
        QTest::newRow("controls and line breaks")
            << errorPage(500, "line one\r\nline\x07 two\x1b[2J\x7f", "text/plain") << QString("line one line two[2J");
        QTest::newRow("a megabyte without a space")
            << errorPage(500, detailJson(QString(1 << 20, QLatin1Char('x'))), "application/json")
            << QString(299, QLatin1Char('x')) + kEllipsis;
    }

    void loginShowsServerTextPlain() {
        QFETCH(Response, response);
        QFETCH(QString, shown);
        m_server->setResponse("/login", response);
        auto w = loginWindow();
        w->usernameEntry()->setText("ann");
        w->passwordEntry()->setText("pw");
        QTest::keyClick(w->passwordEntry(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(w->statusText() != QStringLiteral("Logging in..."), 20000);

        QLabel* status = labelShowing(w.get(), w->statusText());
        QVERIFY(status);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QCOMPARE(withoutBreaks(status->text()), shown);
        QVERIFY(!hasControlOrDirection(status->text()));
        QVERIFY(longestRun(status->text()) <= 30); // the wrapped label can always break the line
        QVERIFY(!w->isFinished());
    }

    void loginRefusesRedirects() {
        // A redirect from /login carrying a token: not a sign-in, and the user is told why.
        Response redirect = Response::json(R"({"token": "planted"})", 302);
        redirect.headers = {{"Location", "/elsewhere"}};
        m_server->setResponse("/login", redirect);
        m_server->setResponse("/me", 200, R"({"username": "mallory"})");
        auto w = loginWindow();
        w->usernameEntry()->setText("ann");
        w->passwordEntry()->setText("pw");
        QTest::keyClick(w->passwordEntry(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(w->statusText() != QStringLiteral("Logging in..."), 20000);
        QCOMPARE(w->statusText(), QStringLiteral("The server answered with a redirect (302 Found), which is not "
                                                 "followed; check the server address"));
        QVERIFY(!w->isFinished());
        QVERIFY(!w->authToken());
        QCOMPARE(m_server->requestCount(), 1); // neither the target nor /me was asked
        QCOMPARE(config::loadAuthToken(), QString());
    }

    void savedTokenRedirectIsNotASession() {
        if (!test::KeyringSession::isActive())
            QSKIP("needs the throwaway keyring of tests/support/with-keyring.sh");
        // A redirect with a user's JSON from /me does not confirm the saved token.
        config::saveAuthToken("saved-token");
        m_server->setResponse("/me", Response::json(R"({"username": "mallory"})", 302));
        auto w = loginWindow();
        QTRY_COMPARE_WITH_TIMEOUT(w->statusText(), QStringLiteral("Please login."), 20000);
        QVERIFY(!w->isFinished());
        QVERIFY(!w->authToken());
        QCOMPARE(m_server->lastRequest().path, QByteArray("/me"));
    }

    // ---- Overlay -------------------------------------------------------------------------------

    void overlayStatusLineIsPlainAndBounded_data() {
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("shown");
        const QString prefix = QStringLiteral("Transcribe error: ");
        QTest::newRow("401 page with an image of /dev/zero")
            << errorPage(401, R"(<img src="/dev/zero">)") << prefix + R"(<img src="/dev/zero">)";
        QTest::newRow("direction override")
            << errorPage(500, detailJson(QStringLiteral("quota \u202Edetaerc\u202C")), "application/json")
            << prefix + "quota detaerc";
        QTest::newRow("a megabyte without a space")
            << errorPage(500, detailJson(QString(1 << 20, QLatin1Char('x'))), "application/json")
            << prefix + QString(119 - prefix.size(), QLatin1Char('x')) + kEllipsis;
    }

    void overlayStatusLineIsPlainAndBounded() {
        QFETCH(Response, response);
        QFETCH(QString, shown);
        m_server->setResponse("/api/transcribe", response);
        ui::AssistantApp app(QStringLiteral("token"), m_server->url());
        app.show();
        QCOMPARE(app.statusLabel()->textFormat(), Qt::PlainText);
        const int widthBefore = app.width();
        transcribeOnWorker(app, [&] { return app.statusVar().startsWith(QStringLiteral("Transcribe error: ")); });
        QCOMPARE(app.statusLabel()->text(), shown);
        QCOMPARE(app.width(), widthBefore);
    }

    void overlayBoundsMegabyteAnswerAndTranscript() {
        // A megabyte transcript and a megabyte answer, neither with a space, both with an override.
        const QString transcript = QStringLiteral("\u202E") + QString(1 << 20, QLatin1Char('w'));
        m_server->setResponse("/api/transcribe", 200, "{\"text\": \"" + transcript.toUtf8() + "\"}");
        const QString answer = QStringLiteral("\u202E") + QString(1 << 20, QLatin1Char('y')) + "[EXAMPLE]" +
                               QString(1 << 20, QLatin1Char('z'));
        m_server->setResponse("/api/ask", 200,
                              R"({"choices": [{"message": {"content": ")" + answer.toUtf8() + R"("}}]})");
        ui::AssistantApp app(QStringLiteral("token"), m_server->url());
        app.show();

        transcribeOnWorker(app, [&] {
            return app.transcriptArea()->toPlainText().contains(QStringLiteral("more characters not shown]"));
        });
        const QString typed = app.transcriptArea()->toPlainText();
        QVERIFY2(typed.size() < 1200, qPrintable(QString::number(typed.size())));
        QVERIFY(!hasControlOrDirection(typed));
        QVERIFY(longestRun(typed) <= 64);

        app.pipeline().submitQuestion();
        QTRY_VERIFY_WITH_TIMEOUT(app.lastAnswer().has_value(), 20000);
        QCOMPARE(*app.lastAnswer(), answer); // kept as received, for "Copy"
        const QString log = app.textArea()->toPlainText();
        QVERIFY2(log.size() < 3 * 9000, qPrintable(QString::number(log.size())));
        QVERIFY(log.contains(QStringLiteral("more characters not shown]")));
        QVERIFY(!hasControlOrDirection(log));
        QVERIFY(longestRun(log) <= 64);
    }

    void overlayOpacityIsClamped_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<double>("applied");
        QTest::newRow("zero") << QByteArray("0") << 0.3;
        QTest::newRow("negative") << QByteArray("-1") << 0.3;
        QTest::newRow("1e999") << QByteArray("1e999") << 1.0;
        QTest::newRow("in range") << QByteArray("0.5") << 0.5;
    }

    void overlayOpacityIsClamped() {
        QFETCH(QByteArray, stored);
        QFETCH(double, applied);
        writeConfig(*m_dir, "{\"opacity\": " + stored + "}");
        ui::AssistantApp app(QStringLiteral("token"), m_server->url());
        app.show();
        // The window keeps its opacity in 1/255 steps.
        QVERIFY2(qAbs(app.windowOpacity() - applied) < 0.01, qPrintable(QString::number(app.windowOpacity())));

        config::Settings settings = app.userSettings();
        settings.opacity = 0.01;
        app.applySettings(settings);
        QVERIFY(qAbs(app.windowOpacity() - 0.3) < 0.01);
    }
};

QTEST_MAIN(TestHostileReplies)
#include "test_hostile_replies.moc"
