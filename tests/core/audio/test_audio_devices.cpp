#include "core/audio/DeviceChoice.h"
#include "platform/sim/SimAudioDevices.h"

#include <QtTest>

using namespace lectaro;
using lectaro::platform::sim::SimAudioDevices;

class TestAudioDevices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Windows: the loopback twin of the default output, matched on the speakers' name cut at " (".
    void loopbackChoice_data() {
        QTest::addColumn<QStringList>("outputs");   // output devices, added first
        QTest::addColumn<QStringList>("loopbacks"); // loopback devices, added after them
        QTest::addColumn<QString>("speakers");      // the default output
        QTest::addColumn<QString>("expected");      // name of the chosen device

        // The cut name "Speakers" matches the first loopback device, even from other hardware.
        QTest::newRow("realtek speakers, usb headset listed first")
            << QStringList{"Speakers (Realtek Audio)", "Speakers (USB Headset)"}
            << QStringList{"Speakers (USB Headset) [Loopback]", "Speakers (Realtek Audio) [Loopback]"}
            << "Speakers (Realtek Audio)"
            << "Speakers (USB Headset) [Loopback]";
        QTest::newRow("usb audio example")
            << QStringList{"Speakers (USB Audio)"}
            << QStringList{"Headphones [Loopback]", "Speakers (USB Audio) [Loopback]"} << "Speakers (USB Audio)"
            << "Speakers (USB Audio) [Loopback]";
        QTest::newRow("name without a bracket is kept whole")
            << QStringList{"Headphones", "Speakers"} << QStringList{"Speakers [Loopback]", "Headphones [Loopback]"}
            << "Headphones"
            << "Headphones [Loopback]";
        QTest::newRow("no loopback twin: the speakers themselves")
            << QStringList{"Speakers (Realtek Audio)"} << QStringList{"Headphones (Realtek Audio) [Loopback]"}
            << "Speakers (Realtek Audio)"
            << "Speakers (Realtek Audio)";
        QTest::newRow("default output is itself a loopback device")
            << QStringList{"Speakers (Realtek Audio)"} << QStringList{"Monitor (Virtual) [Loopback]"}
            << "Monitor (Virtual) [Loopback]"
            << "Monitor (Virtual) [Loopback]";
    }
    void loopbackChoice() {
        QFETCH(QStringList, outputs);
        QFETCH(QStringList, loopbacks);
        QFETCH(QString, speakers);
        QFETCH(QString, expected);
        SimAudioDevices system;
        system.addInput("Microphone (Realtek Audio)", 2, 44100);
        for (const QString& name : outputs)
            system.addOutput(name, 48000);
        for (const QString& name : loopbacks)
            system.addLoopback(name, 2, 48000);
        for (const ports::AudioDeviceInfo& device : system.devices())
            if (device.name == speakers)
                system.setLoopbackHostDefaultOutput(device.index);
        system.setDefaultInput(0);

        // The recorded index plays no part on Windows.
        const auto chosen = audio::chooseCaptureDevice(system, 0, true);
        QVERIFY(chosen);
        QCOMPARE(chosen->name, expected);
    }

    // A device that merely begins with the cut name is not taken unless it is a loopback device.
    void loopbackMustBeFlagged() {
        SimAudioDevices system;
        const int speakers = system.addOutput("Speakers (Realtek Audio)", 48000);
        system.addInput("Speakers Mic", 2, 48000);
        const int twin = system.addLoopback("Speakers (Realtek Audio) [Loopback]", 6, 48000);
        system.setLoopbackHostDefaultOutput(speakers);
        const auto chosen = audio::chooseCaptureDevice(system, std::nullopt, true);
        QVERIFY(chosen);
        QCOMPARE(chosen->index, twin);
        QCOMPARE(chosen->maxInputChannels, 6); // opened in the output's own format
    }

    // Without WASAPI or a default output there is nothing to capture: capture ends quietly.
    void loopbackWithoutSpeakers() {
        SimAudioDevices system;
        system.addLoopback("Speakers [Loopback]", 2, 48000);
        system.addInput("Microphone", 1, 44100);
        system.setDefaultInput(1);
        QVERIFY(!audio::chooseCaptureDevice(system, std::nullopt, true));
        system.setLoopbackHostDefaultOutput(42); // an index that is not listed
        QVERIFY(!audio::chooseCaptureDevice(system, std::nullopt, true));
    }

    // Other systems: the recorded index, else the default input; a missing one is no device.
    void inputChoice_data() {
        QTest::addColumn<int>("recorded");     // -1: none recorded
        QTest::addColumn<int>("defaultInput"); // -1: PortAudio reports paNoDevice
        QTest::addColumn<int>("expected");     // -1: no device
        QTest::newRow("recorded index") << 2 << 0 << 2;
        QTest::newRow("default input") << -1 << 0 << 0;
        QTest::newRow("recorded index no longer exists") << 7 << 0 << -1;
        QTest::newRow("no default input") << -1 << -1 << -1;
        QTest::newRow("recorded index without a default") << 2 << -1 << 2;
    }
    void inputChoice() {
        QFETCH(int, recorded);
        QFETCH(int, defaultInput);
        QFETCH(int, expected);
        SimAudioDevices system;
        system.addInput("pulse", 32, 44100);
        system.addOutput("HDMI", 48000);
        system.addInput("BlackHole 2ch", 2, 48000);
        system.addLoopback("HDMI [Loopback]", 2, 48000);
        system.setLoopbackHostDefaultOutput(1);
        if (defaultInput >= 0)
            system.setDefaultInput(defaultInput);
        const auto chosen =
            audio::chooseCaptureDevice(system, recorded >= 0 ? std::optional<int>(recorded) : std::nullopt, false);
        QCOMPARE(chosen ? chosen->index : -1, expected);
    }
};

QTEST_APPLESS_MAIN(TestAudioDevices)
#include "test_audio_devices.moc"
