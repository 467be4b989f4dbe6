#include "WavReader.h"
#include "support/PulseNullSink.h"

#include "core/audio/AudioListener.h"
#include "platform/PlatformFactory.h"
#include "platform/linux/PulseSoundServer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace lectaro;

// Capture through the desktop sound server: a private PulseAudio with two null sinks (the first is
// the default output), speech played into them by paplay, the listener recording their monitors
// through libpulse.
class TestAudioPulse : public QObject {
    Q_OBJECT

    // What one listener reported.
    struct Received {
        std::mutex mutex;
        std::vector<std::pair<QByteArray, bool>> chunks;
        std::vector<std::pair<bool, QString>> states;
        std::atomic<int> levels{0};
        std::atomic<int> loudLevels{0};

        std::unique_ptr<audio::AudioListener> makeListener(std::shared_ptr<ports::SoundServer> server) {
            auto listener = std::make_unique<audio::AudioListener>(
                [this](const QByteArray& wav, bool submit) {
                    std::lock_guard lock(mutex);
                    chunks.emplace_back(wav, submit);
                },
                [this](double, bool loud) {
                    ++levels;
                    if (loud)
                        ++loudLevels;
                });
            listener->setStateCallback([this](bool capturing, const QString& source) {
                std::lock_guard lock(mutex);
                states.emplace_back(capturing, source);
            });
            listener->setCapture(platform::createAudioCapture(std::move(server)));
            return listener;
        }
        std::size_t chunkCount(std::optional<bool> submit = std::nullopt) {
            std::lock_guard lock(mutex);
            std::size_t n = 0;
            for (const auto& chunk : chunks)
                n += !submit || chunk.second == *submit;
            return n;
        }
        bool sawState(bool capturing) {
            std::lock_guard lock(mutex);
            for (const auto& state : states)
                if (state.first == capturing)
                    return true;
            return false;
        }
    };

    // The formats of this server's record streams, as "s16le 2ch 48000Hz" lines.
    QString recordStreamFormats() {
        QProcess pactl;
        pactl.setProcessEnvironment(m_sink.clientEnvironment());
        pactl.start("pactl", {"list", "short", "source-outputs"});
        pactl.waitForFinished(10000);
        return QString::fromUtf8(pactl.readAllStandardOutput());
    }

    // Plays the speech into `sink` without waiting for it to end.
    void startPlaying(QProcess& player, const QString& sink) {
        player.setProcessEnvironment(m_sink.clientEnvironment());
        player.start("paplay", {"--device=" + sink, m_speech});
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_sink.start(), qPrintable(m_sink.errorString()));
        QVERIFY(m_dir.isValid());
        m_speech = m_dir.filePath("speech.wav");
        QVERIFY2(test::PulseNullSink::synthesizeSpeech("Which planet is the largest, and how many moons does it have?",
                                                       m_speech),
                 "flite could not synthesise speech");
        m_server = platform::PulseSoundServer::connect(std::chrono::seconds(5));
        QVERIFY(m_server);
    }

    // Both monitors are listed by their descriptions; the default output's monitor is known.
    void listsSourcesAndDefaultMonitor() {
        QVERIFY(m_server->isConnected());
        bool defaultMonitor = false, otherMonitor = false;
        for (const ports::SoundSource& source : m_server->sources()) {
            if (source.id == "lecture_out.monitor") {
                defaultMonitor = true;
                QCOMPARE(source.name, QStringLiteral("Monitor of lecture_out"));
                QVERIFY(source.isMonitor);
                QCOMPARE(source.channels, 2);
                QCOMPARE(source.rate, 48000);
            }
            otherMonitor = otherMonitor || source.id == "headphones.monitor";
        }
        QVERIFY(defaultMonitor && otherMonitor);
        QCOMPARE(m_server->defaultOutputMonitor(), std::optional<QString>("lecture_out.monitor"));
    }

    // Nothing chosen: capture records the default output's monitor at its own format (two channels
    // at 48 kHz, no up-mixing), and speech played there arrives as a submitted 16 kHz mono chunk.
    void capturesDefaultMonitor() {
        Received received;
        auto listener = received.makeListener(m_server);
        listener->start();
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(received.levels > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(recordStreamFormats().contains("s16le 2ch 48000Hz"), 5000);
        QVERIFY(m_sink.play(m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(received.chunkCount(true) == 1, 20000);
        std::lock_guard lock(received.mutex);
        const WavContents wav = WavContents::parse(received.chunks.back().first);
        QCOMPARE(wav.channels, quint16(1));
        QCOMPARE(wav.sampleRate, 16000u);
        QVERIFY2(wav.seconds() > 3.0 && wav.seconds() < 9.0, qPrintable(QString::number(wav.seconds())));
        QVERIFY(wav.rms() > 2000);
        QCOMPARE(received.states.front(), std::make_pair(true, QStringLiteral("Monitor of lecture_out")));
    }

    // Choosing another source mid-utterance: what was said so far goes on without submit, capture
    // moves at once, and speech on the new source is heard.
    void chosenSourceTakesEffectAtOnce() {
        Received received;
        auto listener = received.makeListener(m_server);
        listener->start();
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        QProcess player;
        startPlaying(player, "lecture_out");
        QTRY_VERIFY_WITH_TIMEOUT(received.loudLevels > 10, 10000);

        listener->setSource("headphones.monitor");
        QTRY_VERIFY_WITH_TIMEOUT(received.chunkCount(false) == 1, 5000); // the utterance, handed on
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("headphones.monitor"), 5000);
        QVERIFY(player.waitForFinished(30000));
        // The speech still playing into the old output is no longer heard.
        const int loudBefore = received.loudLevels;
        QVERIFY(m_sink.playInto("lecture_out", m_speech));
        QCOMPARE(received.chunkCount(true), std::size_t(0));

        QVERIFY(m_sink.playInto("headphones", m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(received.chunkCount(true) == 1, 20000);
        QVERIFY(received.loudLevels > loudBefore + 10);
    }

    // Nothing chosen and the default output changes: capture follows its monitor.
    void followsTheDefaultOutput() {
        Received received;
        auto listener = received.makeListener(m_server);
        listener->start();
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        QVERIFY(m_sink.setDefaultSink("headphones"));
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("headphones.monitor"), 5000);
        QVERIFY(m_sink.playInto("headphones", m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(received.chunkCount(true) == 1, 20000);
        QVERIFY(m_sink.setDefaultSink("lecture_out"));
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 5000);
    }

    // The sound server stops and comes back: capture says so, waits, and resumes by itself.
    void survivesServerRestart() {
        Received received;
        auto listener = received.makeListener(m_server);
        listener->start();
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 10000);
        m_sink.stop();
        QTRY_VERIFY_WITH_TIMEOUT(received.sawState(false), 5000);
        QVERIFY(listener->currentSource().isEmpty());
        QVERIFY(listener->isCapturing()); // retrying, not ended
        QVERIFY2(m_sink.restart(), qPrintable(m_sink.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(listener->currentSource(), QStringLiteral("lecture_out.monitor"), 15000);
        QVERIFY(m_server->isConnected());
        QVERIFY(m_sink.play(m_speech));
        QTRY_VERIFY_WITH_TIMEOUT(received.chunkCount(true) == 1, 20000);
        listener->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!listener->isCapturing(), 5000);
    }

    // A chosen source that does not exist: capture waits (without spinning) and says so; the
    // listener stops at once.
    void missingSourceWaits() {
        Received received;
        auto listener = received.makeListener(m_server);
        listener->setSource("no_such_source");
        listener->start();
        QTRY_VERIFY_WITH_TIMEOUT(received.sawState(false), 5000);
        QVERIFY(listener->isCapturing());
        QCOMPARE(received.levels.load(), 0);
        listener->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!listener->isCapturing(), 2000);
    }

    void cleanupTestCase() { m_server.reset(); }

private:
    test::PulseNullSink m_sink{"lecture_out", {"headphones"}};
    QTemporaryDir m_dir;
    QString m_speech;
    std::shared_ptr<platform::PulseSoundServer> m_server;
};

QTEST_GUILESS_MAIN(TestAudioPulse)
#include "test_audio_pulse.moc"
