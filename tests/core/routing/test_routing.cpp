// The macOS routing layer (CoreAudio through the simulated frameworks), the output router with its
// crash record, and the first-run bootstrap with its driver installation.
#include "SimMac.h"

#include "core/routing/AudioRouter.h"
#include "core/routing/Bootstrap.h"
#include "core/routing/RoutingService.h"
#include "platform/mac/CoreAudioDevices.h"

#ifdef LECTARO_MACOS_SIM
#include "platform/PlatformFactory.h"
#endif

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace lectaro;
using lectaro::platform::mac::CoreAudioDevices;
using routing::AudioRouter;
using routing::DeviceError;

namespace {

// Checks audio output routing from the CoreAudio wrapper up to the start-up bootstrap, with
// simulated frameworks holding the devices and the default output. Each test starts from a reset
// simulator and a new temporary folder for the crash record, adds its devices, and then compares
// both the returned values and the simulator's state. Error paths use simfw::failCall to make one
// named call fail while the rest keep working. Installer and Terminal commands go to a recorder
// that runs nothing. The sequence behind the later tests is that of a real run: recover from a
// crash, bootstrap, start the router, stop it.
constexpr std::int32_t kBadObject = 0x216F626A; // printed as 560947818

// Records every command; "runs" the installer by calling onRun.
class RecordingRunner : public ports::CommandRunner {
public:
    // Stores the program and its arguments as one list, so runs[0][2] is the second argument of
    // the first command. onRun is called before the result is returned, which lets a test add the
    // driver while the installer is supposedly running: the caller's first poll then already sees
    // it.
    ports::CommandResult run(const QString& program, const QStringList& arguments) override {
        runs.append(QStringList{program} + arguments);
        if (onRun)
            onRun();
        return result;
    }
    // Kept apart from runs, so a test can tell a command that is launched and left alone from one
    // whose result is awaited. It reports success whatever result holds.
    bool startDetached(const QString& program, const QStringList& arguments) override {
        detached.append(QStringList{program} + arguments);
        return true;
    }

    QList<QStringList> runs;
    QList<QStringList> detached;
    // Started, exit code, output text. By default a command counts as started and finished with
    // exit code 0.
    ports::CommandResult result{true, 0, QString()};
    std::function<void()> onRun;
};

// A file that cannot be opened reads as "<missing>", so a comparison can tell it from an empty
// file.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Does not create folders, so callers make the parent first. A failed QVERIFY marks the test as
// failed but by default returns only from this helper, and the caller carries on. The file is
// closed, and so flushed, when the function returns.
void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Returns the first match, or null. The pointer leads into the given vector, so callers that read
// the device keep the list in a local such as `all`; those that pass simfw::devices() directly
// only test for null.
const simfw::Device* deviceNamed(const std::vector<simfw::Device>& devices, const std::string& name) {
    for (const simfw::Device& d : devices) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

} // namespace

class TestRouting : public QObject {
    Q_OBJECT

private:
    // Shared because the routers and the routing services take shared ownership of the device
    // layer.
    std::shared_ptr<CoreAudioDevices> m_devices;
    std::unique_ptr<QTemporaryDir> m_dir;
    // init() sets the path but does not create its folders. The router has to create them itself,
    // while tests that write a record by hand call mkpath first.
    QString m_stateFile;

    // init() does not reset these ids, so a test must assign them, directly or through
    // preparedMac(), before comparing with them.
    std::uint32_t m_speakers = 0;
    std::uint32_t m_blackhole = 0;

    // Speakers as the default output, BlackHole and "Lectaro Output" installed.
    std::uint32_t preparedMac() {
        m_speakers = SimMac::speakers();
        m_blackhole = SimMac::blackhole();
        // The uid has the form that multiOutputDescription checks: "lectaro." followed by twelve
        // hexadecimal digits.
        const std::uint32_t routing = simfw::addDevice("Lectaro Output", "lectaro.0123456789ab", 1, 0);
        // Setting the default through simfw is not counted as a write by the code under test:
        // alreadyRoutedSwitchesNothing sets it twice this way and still expects
        // defaultOutputWrites() to be 0.
        simfw::setDefaultOutput(m_speakers);
        return routing;
    }

    // With no packages given, the bootstrap has nothing to install from, so a missing driver is
    // reported as "missing" and the runner is not used.
    routing::BootstrapOptions options(const QStringList& packages = {}) {
        routing::BootstrapOptions o;
        o.packageCandidates = packages;
        o.driverDownloadUrl = QStringLiteral("https://example.org/driver");
        // Notes the requested pause instead of sleeping, so a full round of polling takes no real
        // time. The lambda holds `this`, so the options must not outlive the test object.
        o.wait = [this](std::chrono::milliseconds ms) { m_waits.append(int(ms.count())); };
        return o;
    }
    // Pauses in milliseconds, in the order they were asked for. init() clears them because one
    // test object serves all test functions.
    QList<int> m_waits;

    // The name may contain a folder, so the parent is created first. The content does not matter,
    // since the recorder never opens the package.
    QString makePackage(const QString& name = QStringLiteral("BlackHole2ch.pkg")) {
        const QString path = m_dir->filePath(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeFile(path, "pkg");
        return path;
    }

private Q_SLOTS:
    // Qt calls this before each test function and again before each data row, so rows do not see
    // each other's devices, files or failing calls. Replacing m_dir also deletes the previous
    // temporary folder.
    void init() {
        SimMac::reset();
        m_devices = std::make_shared<CoreAudioDevices>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_stateFile = m_dir->filePath(QStringLiteral("Library/Application Support/Orvanta/audio_state.json"));
        m_waits.clear();
    }

    // m_devices is still alive when this runs, so a count of zero also shows that the layer keeps
    // no CoreFoundation object between calls.
    void cleanup() {
        // Every CoreFoundation object made for a call is released on every path.
        QCOMPARE(simfw::liveObjects(), 0);
    }

    // --- the CoreAudio layer ------------------------------------------------------------------

    void listsOutputCapableDevicesWithNamesAndUids() {
        // The microphone has no output, which is why three devices are added but only two are
        // expected in the list.
        SimMac::microphone();
        const std::uint32_t bh = SimMac::blackhole();
        // The name is given as UTF-8 bytes. Its emoji takes four bytes there and two UTF-16 units
        // in a QString, so a conversion that went byte by byte or handled only two-byte characters
        // would not compare equal.
        const std::uint32_t cyr = simfw::addDevice("\xd0\x94\xd0\xb8\xd0\xbd\xd0\xb0\xd0\xbc\xd0\xb8\xd0\xba\xd0\xb8 "
                                                   "\xf0\x9f\x8e\xa7",
                                                   "USB-\xc3\xa9", 2, 0);
        const std::vector<routing::OutputDevice> list = m_devices->listOutputDevices();
        QCOMPARE(list.size(), 2u);
        QCOMPARE(list[0].id, bh);
        QCOMPARE(list[0].name, QStringLiteral("BlackHole 2ch"));
        QCOMPARE(list[0].uid, QStringLiteral("BlackHole2ch_UID"));
        QCOMPARE(list[1].id, cyr);
        QCOMPARE(list[1].name, QString::fromUtf8("Динамики 🎧"));
        QCOMPARE(list[1].uid, QString::fromUtf8("USB-é"));
        QVERIFY(routing::isBlackholeInstalled(*m_devices));
    }

    void blackholeMatchesAnyCaseAndVariant() {
        SimMac::speakers();
        QVERIFY(!routing::isBlackholeInstalled(*m_devices));
        simfw::addDevice("BLACKHOLE 16ch", "bh16", 1, 1);
        QVERIFY(routing::isBlackholeInstalled(*m_devices));
    }

    void unreadableNameOrUidGivesEmptyText() {
        SimMac::speakers();
        // Only the name property fails. The device must stay in the list with an empty name and
        // its proper uid, rather than be dropped or make the whole listing throw.
        simfw::failCall("AudioObjectGetPropertyData:lnam", kBadObject);
        const auto list = m_devices->listOutputDevices();
        QCOMPARE(list.size(), 1u);
        QCOMPARE(list[0].name, QString());
        QCOMPARE(list[0].uid, QStringLiteral("BuiltInSpeakerDevice"));
    }

    // A listing takes two calls, one for the size and one for the data. The speakers are there for
    // the first and gone for the second, so the size only tells how much to expect; just the
    // device that is still present may be returned.
    void deviceGoneBetweenSizeAndDataIsLeftOut() {
        const std::uint32_t spk = SimMac::speakers();
        const std::uint32_t bh = SimMac::blackhole();
        simfw::vanishOnNextListing(spk);
        const auto list = m_devices->listOutputDevices();
        QCOMPARE(list.size(), 1u);
        QCOMPARE(list[0].id, bh);
    }

    void defaultOutputReadAndWritten() {
        const std::uint32_t spk = SimMac::speakers();
        const std::uint32_t bh = SimMac::blackhole();
        simfw::setDefaultOutput(spk);
        QCOMPARE(m_devices->defaultOutputDevice(), spk);
        m_devices->setDefaultOutputDevice(bh);
        QCOMPARE(simfw::defaultOutput(), bh);
    }

    void failingCallsRaiseNamedErrors_data() {
        // The failing call is named by its function and, where one applies, a colon and the
        // property selector. This allows the default output to fail while the device list works,
        // although both go through AudioObjectGetPropertyData.
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("message");
        QTest::newRow("read default") << "AudioObjectGetPropertyData:dOut"
                                      << "get"
                                      << "get_default_output_device: CoreAudio error 560947818";
        QTest::newRow("set default") << "AudioObjectSetPropertyData:dOut"
                                     << "set"
                                     << "set_default_output_device: CoreAudio error 560947818";
        QTest::newRow("list size") << "AudioObjectGetPropertyDataSize:dev#"
                                   << "list"
                                   << "list_output_devices size: CoreAudio error 560947818";
        QTest::newRow("list data") << "AudioObjectGetPropertyData:dev#"
                                   << "list"
                                   << "list_output_devices data: CoreAudio error 560947818";
        QTest::newRow("create") << "AudioHardwareCreateAggregateDevice"
                                << "create"
                                << "AudioHardwareCreateAggregateDevice failed: 560947818";
        QTest::newRow("destroy") << "AudioHardwareDestroyAggregateDevice"
                                 << "destroy"
                                 << "AudioHardwareDestroyAggregateDevice failed: 560947818";
        // The status is printed as an unsigned 32-bit number, so -50 becomes 4294967296 - 50 =
        // 4294967246. kBadObject is positive and prints the same either way.
        QTest::newRow("negative status, unsigned") << "AudioObjectGetPropertyData:dOut"
                                                   << "get-negative"
                                                   << "get_default_output_device: CoreAudio error 4294967246";
    }

    void failingCallsRaiseNamedErrors() {
        QFETCH(QString, failing);
        QFETCH(QString, operation);
        QFETCH(QString, message);
        const std::uint32_t spk = SimMac::speakers();
        const std::uint32_t bh = SimMac::blackhole();
        simfw::setDefaultOutput(spk);
        simfw::failCall(failing.toStdString(), operation == QLatin1String("get-negative") ? -50 : kBadObject);
        try {
            // The prefix test covers both "get" and "get-negative", which differ only in the
            // status injected above.
            if (operation.startsWith(QLatin1String("get")))
                m_devices->defaultOutputDevice();
            else if (operation == QLatin1String("set"))
                m_devices->setDefaultOutputDevice(bh);
            else if (operation == QLatin1String("list"))
                m_devices->listOutputDevices();
            else if (operation == QLatin1String("create"))
                m_devices->createMultiOutputDevice("Lectaro Output", "BuiltInSpeakerDevice",
                                                   {"BuiltInSpeakerDevice", "BlackHole2ch_UID"}, {"BlackHole2ch_UID"});
            else
                m_devices->destroyAggregateDevice(bh);
            // Reached only when the chosen call returned normally, which is a failure in every
            // row.
            QFAIL("no error raised");
        } catch (const DeviceError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
        // Whichever call failed, the default output is still the speakers; this matters most for
        // the "set" row.
        QCOMPARE(simfw::defaultOutput(), spk);
    }

    void multiOutputDescription() {
        SimMac::speakers();
        SimMac::blackhole();
        // The arguments are the name, the master uid, the sub-device uids, and the uids among them
        // that need drift correction. The speakers are the master and set the clock, so only
        // BlackHole appears in the last list.
        const std::uint32_t first =
            m_devices->createMultiOutputDevice("Lectaro Output", "BuiltInSpeakerDevice",
                                               {"BuiltInSpeakerDevice", "BlackHole2ch_UID"}, {"BlackHole2ch_UID"});
        // A second device with a non-ASCII name and no drift list, also used to show that two
        // devices get different uids.
        const std::uint32_t second = m_devices->createMultiOutputDevice(
            QString::fromUtf8("Многовыходное"), "BuiltInSpeakerDevice", {"BuiltInSpeakerDevice"}, {});
        const auto all = simfw::devices();
        const simfw::Device* made = deviceNamed(all, "Lectaro Output");
        QVERIFY(made);
        QCOMPARE(made->id, first);
        // The keys are compared in order, so adding, dropping or reordering one in the description
        // changes this expectation.
        QCOMPARE(made->descriptionKeys,
                 (std::vector<std::string>{"name", "uid", "master", "subdevices", "stacked", "private"}));
        QCOMPARE(made->master, std::string("BuiltInSpeakerDevice"));
        QCOMPARE(made->subDevices.size(), 2u);
        QCOMPARE(made->subDevices[0].uid, std::string("BuiltInSpeakerDevice"));
        QVERIFY(!made->subDevices[0].drift);
        QCOMPARE(made->subDevices[1].uid, std::string("BlackHole2ch_UID"));
        QVERIFY(made->subDevices[1].drift);
        // Stacked makes it a multi-output device, with every sub-device playing the same audio.
        // Not private means that it is visible outside the process that created it.
        QCOMPARE(made->stacked, 1);
        QCOMPARE(made->isPrivate, 0);
        const simfw::Device* other = deviceNamed(all, "Многовыходное");
        QVERIFY(other);
        QCOMPARE(other->id, second);
        for (const simfw::Device* d : {made, other}) {
            // Eight characters for "lectaro." and twelve hexadecimal digits make 20.
            QCOMPARE(d->uid.size(), 20u);
            QVERIFY(QRegularExpression(QStringLiteral("^lectaro\\.[0-9a-f]{12}$"))
                        .match(QString::fromStdString(d->uid))
                        .hasMatch());
        }
        QVERIFY(made->uid != other->uid);
        // Listed like any other output device, and removable.
        QCOMPARE(m_devices->listOutputDevices().back().name, QString::fromUtf8("Многовыходное"));
        m_devices->destroyAggregateDevice(second);
        QVERIFY(!deviceNamed(simfw::devices(), "Многовыходное"));
    }

    void missingFrameworkFailsEveryOperation_data() {
        // Two ways for loading to fail: the library cannot be opened at all, or it opens but one
        // needed function is not in it.
        QTest::addColumn<QString>("coreAudio");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no framework") << "/nonexistent/CoreAudio.framework/CoreAudio"
                                      << "cannot load /nonexistent/CoreAudio.framework/CoreAudio";
        QTest::newRow("lacks an entry point") << SIM_FRAMEWORKS_PARTIAL << "lacks AudioHardwareCreateAggregateDevice";
    }

    void missingFrameworkFailsEveryOperation() {
        QFETCH(QString, coreAudio);
        QFETCH(QString, expected);
        SimMac::speakers();
        SimMac::blackhole();
        // m_devices was created in init(), before this change, so the framework is not bound for
        // good when the object is constructed.
        SimMac::useFrameworks(coreAudio);
        try {
            m_devices->listOutputDevices();
            QFAIL("no error raised");
        } catch (const DeviceError& error) {
            // Only part of the message is compared, as the rest may vary; the full text is shown
            // if the check fails.
            QVERIFY2(QString::fromUtf8(error.what()).contains(expected), error.what());
        }
        // Reading the default needs no aggregate function, yet it throws in the second row too.
        // The entry points are taken together or not at all.
        QVERIFY_THROWS_EXCEPTION(DeviceError, m_devices->defaultOutputDevice());
        // The start-up carries on: a crash record cannot be acted on but goes, the bootstrap's
        // listing error reaches the start-up (which then runs without routing).
        QVERIFY(QDir().mkpath(QFileInfo(m_stateFile).absolutePath()));
        // The record is well formed and names a device that exists, so the missing recovery can
        // only come from the framework.
        writeFile(m_stateFile, R"({"previous_uid": "BuiltInSpeakerDevice"})");
        QVERIFY(!AudioRouter::recoverFromCrash(*m_devices, m_stateFile));
        QVERIFY(!QFile::exists(m_stateFile));
        RecordingRunner runner;
        QVERIFY_THROWS_EXCEPTION(DeviceError, routing::firstRunBootstrap(*m_devices, runner, options()));
        // Loading again once the framework is there.
        SimMac::useFrameworks();
        // The same object works again, so a failed load is not remembered. The two devices are the
        // speakers and BlackHole.
        QCOMPARE(m_devices->listOutputDevices().size(), 2u);
    }

#ifdef LECTARO_MACOS_SIM
    // The application's own factories, with the frameworks it finds by itself (the simulated ones
    // in this build): a fresh Mac gets "Lectaro Output" and the output is routed for a session.
    void applicationFactoriesUseTheFrameworks() {
        lectaro::platform::mac::setFrameworkPaths(lectaro::platform::mac::defaultFrameworkPaths());
        // The crash record goes under the home folder: a temporary one here.
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", m_dir->path().toUtf8());
        // The guard also puts HOME back when a failed check returns early; otherwise later tests
        // would use a folder that gets deleted.
        auto restoreHome = qScopeGuard([home] { qputenv("HOME", home); });
        m_speakers = SimMac::speakers();
        SimMac::blackhole();
        simfw::setDefaultOutput(m_speakers);
        const std::shared_ptr<ports::AudioRouting> routing = lectaro::platform::createAudioRouting();
        QVERIFY(routing);
        // Same order as a real start: recovery comes first, so that the bootstrap builds its
        // device from the user's real output and not from one left switched by a crash.
        routing->recoverFromCrash();
        QCOMPARE(routing->firstRunBootstrap().aggregate, QStringLiteral("created"));
        const std::unique_ptr<ports::OutputRouter> router = routing->createRouter();
        QVERIFY(router->start());
        QCOMPARE(SimMac::defaultName(), QStringLiteral("Lectaro Output"));
        // The service was given no path. With HOME moved to m_dir, its default record path is the
        // same as m_stateFile.
        QVERIFY(QFile::exists(m_stateFile));
        QVERIFY(router->stop());
        QVERIFY(!QFile::exists(m_stateFile));
        QCOMPARE(simfw::defaultOutput(), m_speakers);
        const std::shared_ptr<ports::CredentialStore> store = lectaro::platform::createCredentialStore();
        QVERIFY(store->write(QStringLiteral("session"), QStringLiteral("t")));
        QCOMPARE(store->read(QStringLiteral("session")), std::optional<QString>(QStringLiteral("t")));
        QVERIFY(store->remove(QStringLiteral("session")));
    }

#endif
    // --- the router ------------------------------------------------------------------------------

    void routingDeviceKeywords_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("routing");
        QTest::newRow("ours") << "Lectaro Output" << true;
        QTest::newRow("multi-output") << "Multi-Output Device" << true;
        QTest::newRow("multi output") << "My MULTI OUTPUT" << true;
        // Upper-case Cyrillic has to match as well, so folding only ASCII letters would not be
        // enough.
        QTest::newRow("russian multi-output, capitals") << QString::fromUtf8("МНОГОВЫХОДНОЕ устройство") << true;
        QTest::newRow("aggregate any case") << "Studio AgGrEgAtE" << true;
        QTest::newRow("russian aggregate") << QString::fromUtf8("Агрегатное устройство") << true;
        // BlackHole by itself is not a routing device. The router takes it only when nothing
        // better is listed, as targetChoice shows.
        QTest::newRow("blackhole") << "BlackHole 2ch" << false;
        QTest::newRow("speakers") << "MacBook Pro Speakers" << false;
        QTest::newRow("empty") << "" << false;
    }

    void routingDeviceKeywords() {
        QFETCH(QString, name);
        // This local shares its name with the namespace. Before `::` C++ considers only
        // namespaces, types and templates, so `routing::` below still means the namespace while
        // the plain name is this flag.
        QFETCH(bool, routing);
        QCOMPARE(routing::isAggregateRoutingDevice(name), routing);
    }

    void startSwitchesAndStopRestores() {
        const std::uint32_t lectaroOutput = preparedMac();
        AudioRouter router(m_devices, m_stateFile);
        // start() returns the name of the device that carries the output, not its uid.
        QCOMPARE(router.start(), std::optional<QString>(QStringLiteral("Lectaro Output")));
        QCOMPARE(simfw::defaultOutput(), lectaroOutput);
        // The record holds the uid because CoreAudio's numeric device ids are not stable across
        // restarts. The text is compared byte for byte, including the space after the colon.
        QCOMPARE(readFile(m_stateFile), QByteArray(R"({"previous_uid": "BuiltInSpeakerDevice"})"));
        router.stop();
        QCOMPARE(simfw::defaultOutput(), m_speakers);
        QVERIFY(!QFile::exists(m_stateFile));
        router.stop();
        // One write from start() and one from the first stop(). The second stop() has nothing left
        // to restore and must not touch the output, which the user may have changed by then.
        QCOMPARE(simfw::defaultOutputWrites(), 2);
    }

    void alreadyRoutedSwitchesNothing() {
        const std::uint32_t lectaroOutput = preparedMac();
        simfw::setDefaultOutput(lectaroOutput);
        AudioRouter router(m_devices, m_stateFile);
        // The name is still returned, so the caller can tell "already routed" from "nothing to
        // route to", which gives nullopt.
        QCOMPARE(router.start(), std::optional<QString>(QStringLiteral("Lectaro Output")));
        QVERIFY(!QFile::exists(m_stateFile));
        // With no previous uid, stop() leaves the output alone. The user had chosen this device
        // before the session, so there is nothing to put back.
        QVERIFY(!router.previousUid());
        router.stop();
        QCOMPARE(simfw::defaultOutput(), lectaroOutput);
        QCOMPARE(simfw::defaultOutputWrites(), 0);
    }

    void targetChoice_data() {
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("only blackhole") << QStringList{} << "BlackHole 2ch";
        QTest::newRow("user aggregate beats blackhole") << QStringList{"Studio AGGREGATE"} << "Studio AGGREGATE";
        // Position in the device list decides, not the name: "Multi-Output Device" is added before
        // "Lectaro Output" and wins, although the second one is the application's own.
        QTest::newRow("first routing device wins")
            << QStringList{"Multi-Output Device", "Lectaro Output"} << "Multi-Output Device";
        QTest::newRow("russian name") << QStringList{QString::fromUtf8("Многовыходное устройство")}
                                      << QString::fromUtf8("Многовыходное устройство");
    }

    void targetChoice() {
        QFETCH(QStringList, others);
        QFETCH(QString, chosen);
        m_speakers = SimMac::speakers();
        // BlackHole is added before the other devices and still loses to any routing device, so
        // being first in the list does not help it.
        SimMac::blackhole();
        // Gives each extra device its own uid: "uid-0", "uid-1" and so on.
        int n = 0;
        for (const QString& name : others)
            simfw::addDevice(name.toStdString(), "uid-" + std::to_string(n++), 1, 0);
        simfw::setDefaultOutput(m_speakers);
        AudioRouter router(m_devices, m_stateFile);
        QCOMPARE(router.start(), std::optional<QString>(chosen));
        QCOMPARE(SimMac::defaultName(), chosen);
        router.stop();
        QCOMPARE(simfw::defaultOutput(), m_speakers);
    }

    void nothingToSwitchTo_data() {
        QTest::addColumn<bool>("withBlackhole");
        QTest::addColumn<bool>("defaultListed");
        QTest::newRow("no driver") << false << true;
        // The default is the microphone, which the output list leaves out. The router then has no
        // listed device to return to, so it does not switch even though BlackHole is available.
        QTest::newRow("default output not listed") << true << false;
    }

    void nothingToSwitchTo() {
        QFETCH(bool, withBlackhole);
        QFETCH(bool, defaultListed);
        m_speakers = SimMac::speakers();
        if (withBlackhole)
            SimMac::blackhole();
        const std::uint32_t mic = SimMac::microphone();
        simfw::setDefaultOutput(defaultListed ? m_speakers : mic);
        AudioRouter router(m_devices, m_stateFile);
        QCOMPARE(router.start(), std::nullopt);
        // No write at all, as opposed to a switch that is made and then undone.
        QCOMPARE(simfw::defaultOutputWrites(), 0);
        QVERIFY(!QFile::exists(m_stateFile));
    }

    // Each CoreAudio call of start() failing in turn: the output is never left switched and no
    // crash record is left behind.
    void startFailures_data() {
        QTest::addColumn<QString>("failing");
        // How many matching calls succeed before one fails.
        QTest::addColumn<int>("skip");
        QTest::addColumn<bool>("raises");
        QTest::newRow("driver check listing") << "AudioObjectGetPropertyDataSize:dev#" << 0 << true;
        // start() reads the device list twice. Skipping one data call lets the driver check pass
        // and fails the listing from which the target is chosen.
        QTest::newRow("second listing") << "AudioObjectGetPropertyData:dev#" << 1 << true;
        // From here on the failure is turned into nullopt, while the two listing failures above
        // leave start() as a DeviceError. Callers have to handle both.
        QTest::newRow("default read") << "AudioObjectGetPropertyData:dOut" << 0 << false;
        QTest::newRow("switch") << "AudioObjectSetPropertyData:dOut" << 0 << false;
    }

    void startFailures() {
        QFETCH(QString, failing);
        QFETCH(int, skip);
        QFETCH(bool, raises);
        preparedMac();
        simfw::failCall(failing.toStdString(), kBadObject, skip);
        AudioRouter router(m_devices, m_stateFile);
        if (raises) {
            QVERIFY_THROWS_EXCEPTION(DeviceError, router.start());
        } else {
            QCOMPARE(router.start(), std::nullopt);
        }
        // With no previous uid kept, the stop() below has nothing to restore and the output stays
        // on the speakers.
        QVERIFY(!router.previousUid());
        QCOMPARE(simfw::defaultOutput(), m_speakers);
        QVERIFY(!QFile::exists(m_stateFile));
        router.stop();
        QCOMPARE(simfw::defaultOutput(), m_speakers);
    }

    void stopFailureStillClearsTheRecord_data() {
        QTest::addColumn<QString>("failing");
        QTest::newRow("listing") << "AudioObjectGetPropertyDataSize:dev#";
        QTest::newRow("switch back") << "AudioObjectSetPropertyData:dOut";
        // An empty call name means that the speakers are removed instead, so the stored uid
        // matches no device when stop() looks for it.
        QTest::newRow("speakers unplugged") << "";
    }

    void stopFailureStillClearsTheRecord() {
        QFETCH(QString, failing);
        preparedMac();
        AudioRouter router(m_devices, m_stateFile);
        // The switch has to succeed first, so that there are a previous uid and a record for
        // stop() to clear.
        QVERIFY(router.start());
        if (failing.isEmpty())
            simfw::removeDevice(m_speakers);
        else
            simfw::failCall(failing.toStdString(), kBadObject);
        router.stop();
        QVERIFY(!router.previousUid());
        QVERIFY(!QFile::exists(m_stateFile));
        // The output could not be put back and stays on the routing device. Memory and record are
        // cleared all the same, so neither another stop() nor the next start tries again.
        QCOMPARE(SimMac::defaultName(), QStringLiteral("Lectaro Output"));
    }

    void unwritableStateFileKeepsTheSwitch() {
        preparedMac();
        // The folder that should hold the record is a file.
        writeFile(m_dir->filePath("Library"), "not a folder");
        AudioRouter router(m_devices, m_stateFile);
        // Writing the record is best effort. The switch stands without it, and stop() restores the
        // speakers from the uid held in memory; only recovery after a crash is lost.
        QCOMPARE(router.start(), std::optional<QString>(QStringLiteral("Lectaro Output")));
        QVERIFY(!QFile::exists(m_stateFile));
        router.stop();
        QCOMPARE(simfw::defaultOutput(), m_speakers);
    }

    void stateFileEscapesNonAscii() {
        // Name and uid are both Cyrillic but differ, so the checks below can tell which one is
        // stored and which one is returned.
        m_speakers = simfw::addDevice("Колонки", "USB-Колонки", 1, 0);
        SimMac::blackhole();
        simfw::setDefaultOutput(m_speakers);
        AudioRouter router(m_devices, m_stateFile);
        QVERIFY(router.start());
        QCOMPARE(readFile(m_stateFile),
                 QByteArray(R"({"previous_uid": "USB-\u041a\u043e\u043b\u043e\u043d\u043a\u0438"})"));
        // A crash now: the next start puts the speakers back.
        QCOMPARE(AudioRouter::recoverFromCrash(*m_devices, m_stateFile),
                 std::optional<QString>(QString::fromUtf8("Колонки")));
        // The record named the device by uid, and recovery found the current device with that uid.
        // The value returned above is its display name.
        QCOMPARE(simfw::defaultOutput(), m_speakers);
    }

    // Start, switch, the process dies, the next start restores before any window.
    void crashThenNextStartRestores() {
        preparedMac();
        routing::RoutingService first(m_devices, std::make_shared<RecordingRunner>(), options(), m_stateFile);
        first.recoverFromCrash();
        // "ok" and not "created", because preparedMac() already added a routing device.
        QCOMPARE(first.firstRunBootstrap().aggregate, QStringLiteral("ok"));
        {
            // The router lives only inside this block, so the file on disk is what links the first
            // run to the second.
            std::unique_ptr<ports::OutputRouter> router = first.createRouter();
            QVERIFY(router->start());
            QCOMPARE(SimMac::defaultName(), QStringLiteral("Lectaro Output"));
            // No stop(): the run ends without restoring, as a crash would.
            QVERIFY(QFile::exists(m_stateFile));
        }
        // A new service with a new device layer, so nothing held in memory by the first run can
        // help the recovery.
        routing::RoutingService next(std::make_shared<CoreAudioDevices>(), std::make_shared<RecordingRunner>(),
                                     options(), m_stateFile);
        next.recoverFromCrash();
        QCOMPARE(simfw::defaultOutput(), m_speakers);
        QVERIFY(!QFile::exists(m_stateFile));
    }

    void recoveryFromBadRecords_data() {
        // All rows expect the same outcome: nothing recovered, the output unchanged and the record
        // deleted. A record that cannot be used must not come back at every start.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("failing");
        QTest::newRow("empty file") << QByteArray("") << "";
        QTest::newRow("not json") << QByteArray("{previous_uid: speakers") << "";
        // Valid JSON that even contains the right uid, but not as the previous_uid member of an
        // object.
        QTest::newRow("not an object") << QByteArray(R"(["BuiltInSpeakerDevice"])") << "";
        QTest::newRow("member missing") << QByteArray(R"({"uid": "BuiltInSpeakerDevice"})") << "";
        QTest::newRow("empty uid") << QByteArray(R"({"previous_uid": ""})") << "";
        QTest::newRow("uid not text") << QByteArray(R"({"previous_uid": 7})") << "";
        QTest::newRow("device gone") << QByteArray(R"({"previous_uid": "UnpluggedHeadphones"})") << "";
        // In this row and the next the record is good and the device exists, but a CoreAudio call
        // fails. The record is deleted even so, which means that recovery gets one attempt.
        QTest::newRow("listing fails") << QByteArray(R"({"previous_uid": "BuiltInSpeakerDevice"})")
                                       << "AudioObjectGetPropertyDataSize:dev#";
        QTest::newRow("switch fails") << QByteArray(R"({"previous_uid": "BuiltInSpeakerDevice"})")
                                      << "AudioObjectSetPropertyData:dOut";
    }

    void recoveryFromBadRecords() {
        QFETCH(QByteArray, content);
        QFETCH(QString, failing);
        const std::uint32_t lectaroOutput = preparedMac();
        // The state a crash leaves behind: the output still on the routing device. Any wrong
        // restore would show as a changed default.
        simfw::setDefaultOutput(lectaroOutput);
        QVERIFY(QDir().mkpath(QFileInfo(m_stateFile).absolutePath()));
        writeFile(m_stateFile, content);
        if (!failing.isEmpty())
            simfw::failCall(failing.toStdString(), kBadObject);
        QCOMPARE(AudioRouter::recoverFromCrash(*m_devices, m_stateFile), std::nullopt);
        QCOMPARE(simfw::defaultOutput(), lectaroOutput);
        QVERIFY(!QFile::exists(m_stateFile));
    }

    void noRecordNothingRecovered() {
        preparedMac();
        QCOMPARE(AudioRouter::recoverFromCrash(*m_devices, m_stateFile), std::nullopt);
        QCOMPARE(simfw::defaultOutputWrites(), 0);
    }

    void defaultStateFileUnderHome() {
        // m_stateFile repeats this path under the temporary folder. QDir::homePath() follows HOME,
        // which is how applicationFactoriesUseTheFrameworks finds the record there, so the two
        // must be changed together.
        QCOMPARE(AudioRouter::defaultStateFile(),
                 QDir::homePath() + QStringLiteral("/Library/Application Support/Orvanta/audio_state.json"));
    }

    // --- the first-run bootstrap -------------------------------------------------------------------

    void bootstrapFindsEverything_data() {
        QTest::addColumn<QString>("routingName");
        QTest::newRow("ours") << "Lectaro Output";
        // A device with a matching name is accepted as it is; whether BlackHole is one of its
        // parts is not looked at.
        QTest::newRow("user's multi-output without BlackHole") << "Multi-Output Device";
    }

    void bootstrapFindsEverything() {
        QFETCH(QString, routingName);
        m_speakers = SimMac::speakers();
        SimMac::blackhole();
        simfw::addDevice(routingName.toStdString(), "user-mo", 1, 0);
        simfw::setDefaultOutput(m_speakers);
        RecordingRunner runner;
        const ports::BootstrapResult result = routing::firstRunBootstrap(*m_devices, runner, options());
        QCOMPARE(result.blackhole, QStringLiteral("ok"));
        QCOMPARE(result.aggregate, QStringLiteral("ok"));
        QCOMPARE(result.message, QStringLiteral("Using existing multi-output: ") + routingName);
        // Speakers, BlackHole and the existing routing device: no fourth one was created.
        QCOMPARE(simfw::devices().size(), 3u);
        QVERIFY(runner.runs.isEmpty());
    }

    void bootstrapCreatesLectaroOutput() {
        m_speakers = SimMac::speakers();
        SimMac::blackhole();
        simfw::setDefaultOutput(m_speakers);
        RecordingRunner runner;
        QStringList progress;
        routing::BootstrapOptions o = options();
        o.progress = [&progress](const QString& text) { progress << text; };
        const ports::BootstrapResult result = routing::firstRunBootstrap(*m_devices, runner, o);
        QCOMPARE(result.blackhole, QStringLiteral("ok"));
        QCOMPARE(result.aggregate, QStringLiteral("created"));
        QCOMPARE(result.message, QStringLiteral("Created 'Lectaro Output' with MacBook Pro Speakers + BlackHole."));
        // Progress is reported only for steps that do something. The driver was found, so there is
        // no installation message.
        QCOMPARE(progress, QStringList{QStringLiteral("Creating Lectaro Output (Multi-Output Device)...")});
        const auto all = simfw::devices();
        const simfw::Device* made = deviceNamed(all, "Lectaro Output");
        QVERIFY(made);
        // The current default output becomes the master and the first part of the new device, so
        // the user goes on hearing sound where it played before. BlackHole follows with drift
        // correction.
        QCOMPARE(made->master, std::string("BuiltInSpeakerDevice"));
        QCOMPARE(made->subDevices.size(), 2u);
        QVERIFY(!made->subDevices[0].drift);
        QCOMPARE(made->subDevices[1].uid, std::string("BlackHole2ch_UID"));
        QVERIFY(made->subDevices[1].drift);
        // Not made the default: the router does that after sign-in.
        QCOMPARE(simfw::defaultOutput(), m_speakers);
        // The next run finds it.
        QCOMPARE(routing::firstRunBootstrap(*m_devices, runner, options()).aggregate, QStringLiteral("ok"));
    }

    void bootstrapWithoutDriverOrPackage() {
        m_speakers = SimMac::speakers();
        simfw::setDefaultOutput(m_speakers);
        RecordingRunner runner;
        const ports::BootstrapResult result =
            routing::firstRunBootstrap(*m_devices, runner, options({m_dir->filePath("nothing/BlackHole2ch.pkg")}));
        QCOMPARE(result.blackhole, QStringLiteral("missing"));
        // Left empty because the device step is not reached without a driver; "failed" would mean
        // that it was tried.
        QCOMPARE(result.aggregate, QString());
        // The address is the driverDownloadUrl set in options().
        QCOMPARE(result.message, QStringLiteral("BlackHole audio driver is not installed. Download it from "
                                                "https://example.org/driver and run Lectaro again."));
        QVERIFY(runner.runs.isEmpty());
    }

    // No driver: the shipped package is installed as administrator, then the device is created.
    void bootstrapInstallsThePackage() {
        m_speakers = SimMac::speakers();
        simfw::setDefaultOutput(m_speakers);
        // The folder name holds a single quote and double quotes, so it has to pass through both
        // shell quoting and AppleScript escaping unchanged.
        const QString package = makePackage(QStringLiteral("Lectaro's \"app\"/BlackHole2ch.pkg"));
        RecordingRunner runner;
        // The driver appears while the installer is "running", so the first poll finds it and
        // m_waits stays empty.
        runner.onRun = [] { SimMac::blackhole(); };
        QStringList progress;
        // The first candidate does not exist and must be passed over for the second.
        routing::BootstrapOptions o = options({m_dir->filePath("absent.pkg"), package});
        // Records the text and then throws. Both messages still arrive and both steps complete, so
        // an exception from the display does not stop the bootstrap.
        o.progress = [&progress](const QString& text) {
            progress << text;
            throw std::runtime_error("a failing progress display is ignored");
        };
        const ports::BootstrapResult result = routing::firstRunBootstrap(*m_devices, runner, o);
        QCOMPARE(result.blackhole, QStringLiteral("installed"));
        QCOMPARE(result.aggregate, QStringLiteral("created"));
        QCOMPARE(progress, (QStringList{QStringLiteral("Installing BlackHole audio driver..."),
                                        QStringLiteral("Creating Lectaro Output (Multi-Output Device)...")}));
        QCOMPARE(runner.runs.size(), 1);
        // The path as one shell word. A single quote cannot appear inside single quotes, so the
        // word is closed, the quote is added in double quotes, and the word is reopened: Lectaro's
        // becomes Lectaro'"'"'s.
        const QString quoted =
            QStringLiteral("'") + m_dir->path() + QStringLiteral("/Lectaro'\"'\"'s \"app\"/BlackHole2ch.pkg'");
        // Two layers in this order: the path is quoted for the shell, then the result is escaped
        // for the AppleScript string around it. The other way round, the shell would see the
        // AppleScript backslashes.
        QCOMPARE(runner.runs[0],
                 (QStringList{"osascript", "-e",
                              "do shell script \"/usr/sbin/installer -pkg " + routing::appleScriptEscape(quoted) +
                                  " -target /\" with administrator privileges"}));
        // Spells out the escaped text by hand. The comparison above builds its expected value with
        // appleScriptEscape itself, so a mistake in that function would appear on both sides and
        // go unnoticed.
        QVERIFY(runner.runs[0][2].contains(QStringLiteral("Lectaro'\\\"'\\\"'s \\\"app\\\"")));
        QVERIFY(m_waits.isEmpty());
    }

    void bootstrapInstallFails_data() {
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("driverAppears");
        QTest::addColumn<int>("waits");
        // osascript ran but ended with a nonzero code. The bootstrap gives up at once, without
        // polling for a driver.
        QTest::newRow("password prompt cancelled") << true << 1 << false << 0;
        QTest::newRow("osascript missing") << false << -1 << false << 0;
        // The installer reports success but no device appears. The driver is looked for 15 times
        // with a pause between two looks and none after the last, hence 14 waits.
        QTest::newRow("driver never shows up") << true << 0 << false << 14;
    }

    void bootstrapInstallFails() {
        QFETCH(bool, started);
        QFETCH(int, exitCode);
        QFETCH(bool, driverAppears);
        QFETCH(int, waits);
        m_speakers = SimMac::speakers();
        simfw::setDefaultOutput(m_speakers);
        RecordingRunner runner;
        runner.result = {started, exitCode, QStringLiteral("User canceled. (-128)")};
        if (driverAppears)
            runner.onRun = [] { SimMac::blackhole(); };
        // Compared as a difference, so listings made before the bootstrap do not count.
        const int listingsBefore = simfw::callCount("AudioObjectGetPropertyDataSize:dev#");
        const ports::BootstrapResult result = routing::firstRunBootstrap(*m_devices, runner, options({makePackage()}));
        QCOMPARE(result.blackhole, QStringLiteral("failed"));
        QCOMPARE(result.aggregate, QString());
        QCOMPARE(result.message, QStringLiteral("BlackHole installation failed or was cancelled."));
        QCOMPARE(m_waits.size(), waits);
        // 14 pauses of 400 ms let a successful installation take up to 5.6 seconds to show its
        // device. std::as_const keeps the loop from detaching the Qt list.
        for (int w : std::as_const(m_waits))
            QCOMPARE(w, 400);
        // One listing for the driver check, plus the 15 polls after a successful installer.
        QCOMPARE(simfw::callCount("AudioObjectGetPropertyDataSize:dev#") - listingsBefore, waits ? 16 : 1);
    }

    void bootstrapDeviceStepFailures_data() {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("defaultIsMicrophone");
        QTest::addColumn<QString>("message");
        QTest::newRow("default unreadable")
            << "AudioObjectGetPropertyData:dOut" << false << "Could not read default output device.";
        // The default can be read here, but it is the microphone, so no entry in the output list
        // supplies a uid for the new device.
        QTest::newRow("default not listed") << "" << true << "Default output device not found in device list.";
        // The part after the colon is the DeviceError text of the device layer, passed on
        // unchanged.
        QTest::newRow("creation fails") << "AudioHardwareCreateAggregateDevice" << false
                                        << "Could not create Multi-Output Device: "
                                           "AudioHardwareCreateAggregateDevice failed: 560947818";
    }

    void bootstrapDeviceStepFailures() {
        QFETCH(QString, failing);
        QFETCH(bool, defaultIsMicrophone);
        QFETCH(QString, message);
        m_speakers = SimMac::speakers();
        SimMac::blackhole();
        const std::uint32_t mic = SimMac::microphone();
        simfw::setDefaultOutput(defaultIsMicrophone ? mic : m_speakers);
        if (!failing.isEmpty())
            simfw::failCall(failing.toStdString(), kBadObject);
        RecordingRunner runner;
        const ports::BootstrapResult result = routing::firstRunBootstrap(*m_devices, runner, options());
        // The two results are separate: the driver is fine even though the device step failed.
        // Errors in this step are returned as a message, whereas a failing device list leaves the
        // bootstrap as an exception.
        QCOMPARE(result.blackhole, QStringLiteral("ok"));
        QCOMPARE(result.aggregate, QStringLiteral("failed"));
        QCOMPARE(result.message, message);
        QVERIFY(!deviceNamed(simfw::devices(), "Lectaro Output"));
    }

    void bootstrapWithoutCreationEntryPoint() {
        m_speakers = SimMac::speakers();
        SimMac::blackhole();
        simfw::setDefaultOutput(m_speakers);
        // This library lacks only the creation function, but every call on it throws, including
        // the listing for the driver check. The result is therefore an exception and not the
        // "failed" of bootstrapDeviceStepFailures.
        SimMac::useFrameworks(QStringLiteral(SIM_FRAMEWORKS_PARTIAL));
        RecordingRunner runner;
        QVERIFY_THROWS_EXCEPTION(DeviceError, routing::firstRunBootstrap(*m_devices, runner, options()));
    }

    void bundledPackageCandidates() {
        // For an executable in Contents/MacOS the bundle's Resources folder comes first, then the
        // executable's own folder. Outside a bundle only the own folder is offered.
        QCOMPARE(routing::bundledPkgCandidates(QStringLiteral("/Applications/Lectaro.app/Contents/MacOS")),
                 (QStringList{QStringLiteral("/Applications/Lectaro.app/Contents/Resources/BlackHole2ch.pkg"),
                              QStringLiteral("/Applications/Lectaro.app/Contents/MacOS/BlackHole2ch.pkg")}));
        QCOMPARE(routing::bundledPkgCandidates(QStringLiteral("/opt/lectaro/bin")),
                 QStringList{QStringLiteral("/opt/lectaro/bin/BlackHole2ch.pkg")});
        const QString second = makePackage();
        // The first candidate that exists wins; "gone.pkg" is skipped.
        QCOMPARE(routing::bundledPkgPath({m_dir->filePath("gone.pkg"), second}), std::optional<QString>(second));
        // The path exists but is a folder, so existence alone is not enough.
        QCOMPARE(routing::bundledPkgPath({m_dir->path()}), std::nullopt);
    }

    void shellQuoting_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        // Text made only of letters, digits and characters such as / . _ - and , is returned
        // without quotes.
        QTest::newRow("safe") << "/Applications/Lectaro.app/x_y-z,1.pkg"
                              << "/Applications/Lectaro.app/x_y-z,1.pkg";
        QTest::newRow("space") << "/a b/p.pkg"
                               << "'/a b/p.pkg'";
        QTest::newRow("quote") << "/it's"
                               << "'/it'\"'\"'s'";
        // Inside single quotes the shell expands nothing, so $(...) stays part of the file name.
        QTest::newRow("command substitution") << "/x$(rm -rf ~).pkg"
                                              << "'/x$(rm -rf ~).pkg'";
        QTest::newRow("non-ascii") << QString::fromUtf8("/Программы/p.pkg") << QString::fromUtf8("'/Программы/p.pkg'");
        // Without the pair of quotes an empty argument would vanish from the command line and
        // shift the ones after it.
        QTest::newRow("empty") << ""
                               << "''";
    }

    void shellQuoting() {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QCOMPARE(routing::shellQuote(text), quoted);
    }

    // --- the overlay's driver check --------------------------------------------------------------

    void homebrewCommand() {
        // True means that Homebrew is already there, so the command has no download step and the
        // address does not appear. The steps are joined with &&, so the request to restart is
        // shown only after a successful install.
        QCOMPARE(routing::homebrewInstallCommand(true, QStringLiteral("https://example.org/install.sh")),
                 QStringLiteral("brew install blackhole-2ch && echo \"\\n\\nDone! Restart your Mac, then reopen "
                                "Lectaro.\" && read -p \"Press Enter to close...\""));
        const QString withBrew =
            routing::homebrewInstallCommand(false, QStringLiteral("https://example.org/install.sh"));
        // Homebrew's own installer runs first, and && keeps brew from being called if it fails.
        // `=https` limits curl to HTTPS.
        QVERIFY(withBrew.startsWith(QStringLiteral("/bin/bash -c \"$(curl --proto '=https' --tlsv1.2 -fsSL "
                                                   "https://example.org/install.sh)\" && brew install blackhole-2ch")));
        // A setting that is not an HTTPS address, or that tries to extend the command, is not used.
        for (const QString& bad :
             {QStringLiteral("http://example.org/i.sh"), QStringLiteral("https://x/\"; rm -rf ~; \"")}) {
            const QString command = routing::homebrewInstallCommand(false, bad);
            QVERIFY2(!command.contains(QStringLiteral("rm -rf")) && !command.contains(QStringLiteral("http:")),
                     qPrintable(command));
        }
        QCOMPARE(routing::driverFiles(), (QStringList{QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver"),
                                                      QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole.driver")}));
    }

    void overlayDriverCheck_data() {
        // The paths that the existence check will report as present; all others count as absent.
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        // The expected start of the command, or empty when nothing may be launched.
        QTest::addColumn<QString>("commandStart");
        // The second of the two driver paths is enough, and the user is not bothered with a
        // question.
        QTest::newRow("driver present") << QStringList{"/Library/Audio/Plug-Ins/HAL/BlackHole.driver"} << true << false
                                        << "";
        QTest::newRow("user declines") << QStringList{} << false << true << "";
        QTest::newRow("homebrew present")
            << QStringList{"/usr/local/bin/brew"} << true << true << "brew install blackhole-2ch && ";
        // The quote carries a backslash because the comparison is made against the AppleScript
        // source, where the command is already escaped.
        QTest::newRow("no homebrew") << QStringList{} << true << true << "/bin/bash -c \\\"$(curl ";
    }

    void overlayDriverCheck() {
        QFETCH(QStringList, existing);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        QFETCH(QString, commandStart);
        RecordingRunner runner;
        bool wasAsked = false;
        // Takes an existence check, a question for the user, the runner and the address of the
        // Homebrew installer. It returns whether a command was launched.
        const bool started =
            routing::checkBlackhole([&existing](const QString& path) { return existing.contains(path); },
                                    [&] {
                                        wasAsked = true;
                                        return answer;
                                    },
                                    runner, QStringLiteral("https://example.org/install.sh"));
        QCOMPARE(wasAsked, asked);
        QCOMPARE(started, !commandStart.isEmpty());
        // The installation goes to Terminal through startDetached, so the overlay does not wait
        // for it.
        QVERIFY(runner.runs.isEmpty());
        if (commandStart.isEmpty()) {
            QVERIFY(runner.detached.isEmpty());
            return;
        }
        QCOMPARE(runner.detached.size(), 1);
        QCOMPARE(runner.detached[0].mid(0, 2), (QStringList{"osascript", "-e"}));
        QVERIFY2(runner.detached[0][2].startsWith("tell application \"Terminal\" to do script \"" + commandStart),
                 qPrintable(runner.detached[0][2]));
    }

    void terminalScriptCarriesTheCommandExactly() {
        // With Homebrew present the command contains no address, so an empty one will do.
        const QString command = routing::homebrewInstallCommand(true, {});
        const QString script = routing::terminalAppleScript(command);
        const QString prefix = QStringLiteral("tell application \"Terminal\" to do script \"");
        QVERIFY(script.startsWith(prefix));
        QVERIFY(script.endsWith(QLatin1Char('"')));
        // Undo the string-literal escapes: Terminal receives the command as built.
        QString literal = script.mid(prefix.size(), script.size() - prefix.size() - 1);
        QString decoded;
        for (qsizetype i = 0; i < literal.size(); ++i) {
            // A backslash is dropped and the next character taken as it is. The command's shell
            // text has a backslash before n, which must arrive here as two backslashes and an n;
            // with a single one, the decoded text would lose the backslash and differ below.
            if (literal[i] == QLatin1Char('\\'))
                ++i;
            else
                QVERIFY2(literal[i] != QLatin1Char('"'), "unescaped quote ends the literal early");
            decoded += literal[i];
        }
        QCOMPARE(decoded, command);
    }
};

QTEST_APPLESS_MAIN(TestRouting)
#include "test_routing.moc"
