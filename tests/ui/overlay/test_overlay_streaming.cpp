#include "app/Composition.h"
#include "core/audio/ChunkWorker.h"
#include "core/config/ConfigStore.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/TextArea.h"
#include "ui/theme/Palette.h"

#include <QDir>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBlock>
#include <QtTest>

#include <thread>

using namespace lectaro;
using namespace lectaro::ui;
using test::RecordingHttpServer;

namespace {

const QString kAnswer = QStringLiteral(
    "Ice is less dense than liquid water because its molecules lock into an open hexagonal lattice held by "
    "hydrogen bonds, so the same mass takes more room and floats.");

// The window as the X server shows it, saved into the build folder for a person to look at.
QString savePicture(AssistantApp& app, const QString& name) {
    QTest::qWait(60); // let the X server draw the last frame
    QImage image = app.screen()->grabWindow(app.winId()).toImage();
    if (image.isNull())
        image = app.grab().toImage();
    const QString path = QDir(qEnvironmentVariable("LECTARO_BINARY_DIR", QDir::currentPath())).filePath(name);
    return image.save(path) ? path : QString();
}

} // namespace

// A spoken question on a real X server (Xvfb), answered by a service double that writes its answer
// 20 words a second: the answer appears word by word, then whole, with its latency note.
class TestOverlayStreaming : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answerAppearsWordByWord() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        test::TempDataDir dir;
        RecordingHttpServer service;
        RecordingHttpServer::Response stream;
        stream.contentType = "text/event-stream";
        stream.streamIntervalMs = 50;
        const QStringList words = kAnswer.split(QLatin1Char(' '));
        for (qsizetype i = 0; i < words.size(); ++i)
            stream.pieces << "data: {\"choices\": [{\"delta\": {\"content\": \"" +
                                 ((i ? QStringLiteral(" ") : QString()) + words[i]).toUtf8() + "\"}}]}\n\n";
        stream.pieces << "data: [DONE]\n\n";
        service.setResponse("/api/ask", stream);
        service.setResponse("/api/transcribe", 200, R"({"text": "Why does ice float on water?"})");
        service.setResponse("/me", 200, R"({"username": "ann", "ask_stream": true})");

        util::JsonObject cfg = config::loadConfig();
        cfg.insert(QStringLiteral("onboarding_shown"), true); // no usage hints over the picture
        config::saveConfig(cfg);
        AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), service.url()));
        app.checkServiceFeatures();
        QTRY_VERIFY(app.pipeline().streaming());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));

        // Every state of the answer line while it is being written.
        QStringList states;
        connect(app.textArea()->document(), &QTextDocument::contentsChanged, &app, [&] {
            const QString text = app.textArea()->toPlainText();
            if (!text.contains(QStringLiteral("A: ")) || text.contains(QString(40, QLatin1Char('-'))))
                return; // no answer yet, or the whole one
            const QString line = text.mid(text.lastIndexOf(QStringLiteral("A: ")));
            if (states.isEmpty() || states.last() != line)
                states << line;
        });

        // The listener's worker hands over a chunk whose speech ended 2.1 s ago.
        const auto now = std::chrono::steady_clock::now();
        const audio::ChunkMoments moments{now - std::chrono::milliseconds(2100), now - std::chrono::milliseconds(20),
                                          now - std::chrono::milliseconds(10)};
        std::thread worker([callback = app.pipeline().timedChunkCallback(), moments] {
            audio::AudioChunk chunk;
            chunk.wav = QByteArray("RIFF-speech");
            chunk.submit = true;
            chunk.moments = moments;
            callback(chunk);
        });
        worker.join();

        QTRY_VERIFY2(states.size() >= 5, qPrintable(app.textArea()->toPlainText()));
        QVERIFY(app.answerLog().partialShown());
        QVERIFY(!app.answerLog().thinkingShown());
        const QString streaming = savePicture(app, QStringLiteral("answer-streaming.png"));
        QVERIFY(!streaming.isEmpty());
        qInfo("answer being written: %s", qPrintable(streaming));

        QTRY_COMPARE_WITH_TIMEOUT(app.sessionQaLatency().size(), std::size_t(1), 15000);
        QVERIFY(!app.answerLog().partialShown());
        // It grew word by word, each state the start of the next and of the whole answer.
        QVERIFY2(states.size() >= 10, qPrintable(states.join(QLatin1Char('|'))));
        for (qsizetype i = 0; i < states.size(); ++i) {
            const QString shown = states[i].trimmed();
            QVERIFY2((QStringLiteral("A: ") + kAnswer).startsWith(shown), qPrintable(shown));
            if (i > 0)
                QVERIFY(shown.size() > states[i - 1].trimmed().size());
        }

        // The whole answer, its separator line and the dim note with the stages in its tooltip.
        const QStringList lines = app.textArea()->toPlainText().split(QLatin1Char('\n'));
        const qsizetype answerLine = lines.indexOf(QStringLiteral("A: ") + kAnswer);
        QVERIFY(answerLine > 0);
        QCOMPARE(lines[answerLine - 1], QStringLiteral("Q: Why does ice float on water?"));
        QCOMPARE(lines[answerLine + 1], QString(40, QLatin1Char('-')));
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^  \d+\.\d s$)")).match(lines[answerLine + 2]).hasMatch(),
                 qPrintable(lines[answerLine + 2]));
        const QTextBlock note = app.textArea()->document()->findBlockByNumber(int(answerLine + 2));
        QTextCursor inNote(note);
        inNote.setPosition(note.position() + 3);
        QCOMPARE(inNote.charFormat().foreground().color().name(), QString(INK_500));
        const QRect noteRect = app.textArea()->cursorRect(inNote);
        const QString tip = app.answerLog().toolTipAt(noteRect.center());
        QVERIFY2(tip.contains(QStringLiteral("Pause before the cut: 2.1 s")) && tip.contains(QStringLiteral("Total:")),
                 qPrintable(tip));

        const QString done = savePicture(app, QStringLiteral("answer-latency.png"));
        QVERIFY(!done.isEmpty());
        qInfo("answer with its latency note: %s", qPrintable(done));

        // The figures stay with the chat: away to a new chat and back, they are read from the database.
        const QString first = *app.currentSessionId();
        const answering::AnswerLatency figures = *app.sessionQaLatency().front();
        app.newChat();
        QVERIFY(app.sessionQaLatency().empty());
        app.switchChat(first);
        QTRY_COMPARE(app.currentSessionId(), std::optional<QString>(first));
        QTRY_COMPARE(app.sessionQaLatency().size(), std::size_t(1));
        QCOMPARE(app.sessionQaLatency().front(), std::optional<answering::AnswerLatency>(figures));
    }
};

QTEST_MAIN(TestOverlayStreaming)
#include "test_overlay_streaming.moc"
