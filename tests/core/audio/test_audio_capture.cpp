#include "WavReader.h"
#include "support/PulseNullSink.h"

#include "core/audio/AudioListener.h"
#include "platform/PlatformFactory.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace lectaro;

// Real capture: a private PulseAudio with a null sink, speech played into it by paplay, and the
// listener reading the sink's monitor through PortAudio's default ALSA device (the pulse plugin).
class TestAudioCapture : public QObject {
    Q_OBJECT

    struct Received {
        std::mutex mutex;
        std::vector<std::pair<QByteArray, bool>> chunks;
        std::atomic<int> levels{0};
        std::atomic<int> loudLevels{0};

        std::size_t count() {
            std::lock_guard lock(mutex);
            return chunks.size();
        }
        // A listener whose callbacks record here.
        std::unique_ptr<audio::AudioListener> makeListener() {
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
            listener->setCapture(platform::createAudioCapture(nullptr)); // PortAudio's devices
            return listener;
        }
        bool hasSubmitted() {
            std::lock_guard lock(mutex);
            for (const auto& chunk : chunks)
                if (chunk.second)
                    return true;
            return false;
        }
    };

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(m_sink.start(), qPrintable(m_sink.errorString()));
        QVERIFY(m_dir.isValid());
        m_speech = m_dir.filePath("speech.wav");
        QVERIFY2(test::PulseNullSink::synthesizeSpeech(
                     "What is the capital of France, and why did it become the capital?", m_speech),
                 "flite could not synthesise speech");
    }

    void devicesAreListed() {
        const auto devices = platform::createAudioCapture(nullptr)->inputDevices();
        QVERIFY(!devices.empty());
        bool hasDefault = false;
        for (const auto& [index, name] : devices)
            hasDefault = hasDefault || name == "default";
        QVERIFY2(hasDefault, "PortAudio lists no default ALSA device routed to PulseAudio");
    }

    // Speech followed by silence arrives as one chunk with submit set: a 16 kHz mono WAV that
    // holds the speech.
    void speechBecomesSubmittedChunk() {
        Received received;
        {
            const auto owned = received.makeListener();
            audio::AudioListener& listener = *owned;
            listener.start();
            QTRY_VERIFY_WITH_TIMEOUT(received.levels > 0, 10000); // the stream is open and reading
            QVERIFY(listener.isCapturing());
            QCOMPARE(received.loudLevels.load(), 0);

            QVERIFY(m_sink.play(m_speech));
            // The null sink's monitor carries silence after the speech: the pause ends the chunk.
            QTRY_VERIFY_WITH_TIMEOUT(received.hasSubmitted(), 20000);
            QVERIFY(received.loudLevels > 10);
            listener.stop();
            QTRY_VERIFY_WITH_TIMEOUT(!listener.isCapturing(), 5000);
        }

        std::lock_guard lock(received.mutex);
        QCOMPARE(received.chunks.size(), std::size_t(1));
        QVERIFY(received.chunks[0].second);
        const WavContents wav = WavContents::parse(received.chunks[0].first);
        QVERIFY(wav.valid);
        QCOMPARE(wav.channels, quint16(1));
        QCOMPARE(wav.sampleRate, 16000u);
        QCOMPARE(wav.bitsPerSample, quint16(16));
        QCOMPARE(wav.dataSize, quint32(2 * wav.samples.size()));
        // About 4 s of speech, up to 0.35 s of pre-roll and the 2 s pause.
        QVERIFY2(wav.seconds() > 4.0 && wav.seconds() < 8.5, qPrintable(QString::number(wav.seconds())));
        QVERIFY(wav.peak() >= 31999 && wav.peak() <= 32000);
        // The speech is there: most 100 ms windows of the first part are loud, the trailing quiet is not.
        const std::size_t window = 1600;
        int loudWindows = 0;
        for (std::size_t at = 0; at + window <= wav.samples.size(); at += window)
            if (wav.rms(at, at + window) > 1000)
                ++loudWindows;
        QVERIFY2(loudWindows >= 15, qPrintable(QString::number(loudWindows)));
        const double tail = wav.rms(wav.samples.size() - 16000, wav.samples.size()); // the last second
        QVERIFY2(tail < 100, qPrintable(QString::number(tail)));
        QVERIFY2(wav.rms() > 3000, qPrintable(QString::number(wav.rms())));
    }

    // Cut & Answer in the middle of speech hands the utterance over at once, with submit set.
    void forcedCutDuringSpeech() {
        Received received;
        const auto owned = received.makeListener();
        audio::AudioListener& listener = *owned;
        listener.start();
        QProcess player;
        player.setProcessEnvironment(m_sink.clientEnvironment());
        player.start("paplay", {"--device=" + m_sink.sinkName(), m_speech});
        QTRY_VERIFY_WITH_TIMEOUT(received.loudLevels > 5, 10000);
        listener.forceSubmit();
        QTRY_VERIFY_WITH_TIMEOUT(received.count() >= 1, 5000);
        {
            std::lock_guard lock(received.mutex);
            QVERIFY(received.chunks[0].second);
            const WavContents wav = WavContents::parse(received.chunks[0].first);
            QVERIFY(wav.seconds() < 3.0); // cut before the speech ended
            QVERIFY(wav.peak() >= 31999);
        }
        QVERIFY(player.waitForFinished(30000));
    }

private:
    test::PulseNullSink m_sink;
    QTemporaryDir m_dir;
    QString m_speech;
};

QTEST_GUILESS_MAIN(TestAudioCapture)
#include "test_audio_capture.moc"
