#include "app/Composition.h"
#include "core/audio/AudioListener.h"
#include "core/config/ConfigStore.h"
#include "support/PulseNullSink.h"
#include "support/RecordingHttpServer.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AssistantApp.h"
#include "ui/overlay/OptionMenu.h"
#include "ui/overlay/TextArea.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace lectaro;
using namespace lectaro::ui;
using test::RecordingHttpServer;

// The overlay over a private sound server with two outputs (the first is the default): the device
// menu, what the default output plays being transcribed, a pick that takes effect at once, closing
// while a transcription hangs, and the language chips.
class TestOverlaySound : public QObject {
    Q_OBJECT

    int transcribeRequests() const {
        int n = 0;
        for (const RecordingHttpServer::Request& request : m_server.requests())
            n += request.path == "/api/transcribe";
        return n;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_sink.start(), qPrintable(m_sink.errorString()));
        QVERIFY(m_wavDir.isValid());
        m_speech = m_wavDir.filePath("speech.wav");
        QVERIFY2(test::PulseNullSink::synthesizeSpeech("When was the printing press invented, and by whom?", m_speech),
                 "flite could not synthesise speech");
        QVERIFY(m_server.isListening());
    }
    void init() {
        m_dir = std::make_unique<test::TempDataDir>();
        m_server.clearRequests();
        m_server.setResponse("/api/transcribe", 200, R"({"text": "When was the printing press invented?"})");
    }
    void cleanup() { m_dir.reset(); }

    // The menu lists the server's sources by their descriptions and shows the default output's
    // monitor, which is what capture records without any set-up.
    void menuListsMonitorsAndPreselectsTheDefault() {
        AssistantApp a(lectaro::app::overlayParts("token", m_server.url()));
        const QStringList items = a.deviceMenu()->items();
        QVERIFY2(items.contains("Monitor of lecture_out") && items.contains("Monitor of headphones"),
                 qPrintable(items.join(", ")));
        QCOMPARE(a.deviceMenu()->currentText(), QStringLiteral("Monitor of lecture_out"));
        QTRY_COMPARE_WITH_TIMEOUT(a.listener().currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        a.doClose();
    }

    // Speech on the default output is transcribed; after picking the other monitor, speech played
    // there is captured at once.
    void transcribesAndFollowsThePick() {
        AssistantApp a(lectaro::app::overlayParts("token", m_server.url()));
        a.show();
        QTRY_COMPARE_WITH_TIMEOUT(a.listener().currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        QVERIFY(m_sink.play(m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(transcribeRequests() == 1, 20000);
        // The pause after the question submits it: it moves from the transcript to the answers.
        QTRY_VERIFY_WITH_TIMEOUT(a.textArea()->toPlainText().contains("Q: When was the printing press invented?"),
                                 10000);

        a.deviceMenu()->choose("Monitor of headphones");
        QTRY_COMPARE_WITH_TIMEOUT(a.listener().currentSource(), QStringLiteral("headphones.monitor"), 5000);
        QCOMPARE(a.deviceMenu()->currentText(), QStringLiteral("Monitor of headphones"));
        QVERIFY(m_sink.playInto("headphones", m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(transcribeRequests() == 2, 20000);
        a.doClose();
    }

    // A transcription that never gets an answer does not hold the close up: the window goes at
    // once instead of after the request's 30-second limit.
    void closingDuringStalledTranscription() {
        m_server.setResponse("/api/transcribe", RecordingHttpServer::Response::silent());
        auto a = std::make_unique<AssistantApp>(lectaro::app::overlayParts("token", m_server.url()));
        a->show();
        QTRY_COMPARE_WITH_TIMEOUT(a->listener().currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        QVERIFY(m_sink.play(m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(transcribeRequests() == 1, 20000);
        QElapsedTimer closing;
        closing.start();
        a->doClose();
        a.reset();
        qInfo("closed %lld ms after the close sequence began", static_cast<long long>(closing.elapsed()));
        QVERIFY2(closing.elapsed() < 5000, qPrintable(QString::number(closing.elapsed())));
    }

    // A chip's press rebuilds the chips; the pressed chip itself outlives its own handler.
    void chipOutlivesItsPress() {
        config::savePinnedLanguages({"en", "de"});
        AssistantApp a(lectaro::app::overlayParts("token", m_server.url()));
        a.show();
        QCOMPARE(a.pinnedButtons().size(), std::size_t(2));
        QPointer<QLabel> pressed = a.pinnedButtons()[1];
        QTest::mousePress(pressed.data(), Qt::LeftButton);
        QVERIFY(pressed); // still there while its press is being handled
        QCOMPARE(a.transcriptionLanguage(), QStringLiteral("de"));
        QCOMPARE(a.pinnedButtons().size(), std::size_t(2));
        QVERIFY(a.pinnedButtons()[1] != pressed.data());
        QTRY_VERIFY(!pressed); // gone once the event has returned
        a.doClose();
    }

private:
    test::PulseNullSink m_sink{"lecture_out", {"headphones"}};
    RecordingHttpServer m_server;
    QTemporaryDir m_wavDir;
    QString m_speech;
    std::unique_ptr<test::TempDataDir> m_dir;
};

QTEST_MAIN(TestOverlaySound)
#include "test_overlay_sound.moc"
