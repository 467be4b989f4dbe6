#include "core/audio/AudioListener.h"
#include "platform/PlatformFactory.h"

#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace lectaro;

// No sound server and no sound card (the test's environment points the PulseAudio client at a
// socket that does not exist): capture ends quietly and nothing is reported.
class TestAudioNoDevice : public QObject {
    Q_OBJECT

    struct Counts {
        std::atomic<int> chunks{0};
        std::atomic<int> levels{0};
    };

    static std::unique_ptr<audio::AudioListener> makeListener(Counts& counts) {
        auto listener = std::make_unique<audio::AudioListener>([&counts](const QByteArray&, bool) { ++counts.chunks; },
                                                               [&counts](double, bool) { ++counts.levels; });
        listener->setCapture(platform::createAudioCapture(nullptr)); // PortAudio's devices
        return listener;
    }

private Q_SLOTS:
    // PortAudio's host APIs print their probing (ALSA, JACK) on standard error; none of it gets out.
    void startUpIsSilent() {
        QTemporaryFile capture;
        QVERIFY(capture.open());
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(capture.handle(), STDERR_FILENO);
        {
            Counts counts;
            const auto devices = platform::createAudioCapture(nullptr)->inputDevices();
            auto listener = makeListener(counts);
            listener->start();
            QTRY_VERIFY_WITH_TIMEOUT(!listener->isCapturing(), 10000);
        }
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        capture.seek(0);
        const QByteArray written = capture.readAll();
        QVERIFY2(written.isEmpty(), written.left(500).constData());
    }

    void noDeviceEndsCaptureQuietly() {
        if (!platform::createAudioCapture(nullptr)->inputDevices().empty())
            QSKIP("this machine has a sound device that PortAudio can open");
        Counts counts;
        auto listener = makeListener(counts);
        listener->start();
        QTRY_VERIFY_WITH_TIMEOUT(!listener->isCapturing(), 10000);
        listener->setPaused(true);
        listener->forceSubmit();
        listener->stop();
        listener.reset();
        QCOMPARE(counts.levels.load(), 0);
        QCOMPARE(counts.chunks.load(), 0);
    }

    // A recorded device that no longer exists: the same quiet end, on any machine.
    void missingRecordedDevice() {
        Counts counts;
        auto listener = makeListener(counts);
        listener->setDevice(4242);
        listener->start();
        QTRY_VERIFY_WITH_TIMEOUT(!listener->isCapturing(), 10000);
        listener.reset();
        QCOMPARE(counts.levels.load(), 0);
        QCOMPARE(counts.chunks.load(), 0);
    }

    // stop() before start(), twice, and a start() after it: nothing runs and nothing hangs.
    void stopWithoutCapture() {
        Counts counts;
        auto listener = makeListener(counts);
        listener->stop();
        listener->stop();
        listener->start();
        QVERIFY(!listener->isCapturing());
        QVERIFY(!listener->isPaused());
        listener->setPaused(true);
        QVERIFY(listener->isPaused());
    }
};

QTEST_APPLESS_MAIN(TestAudioNoDevice)
#include "test_audio_nodevice.moc"
