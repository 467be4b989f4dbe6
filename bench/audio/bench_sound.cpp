// Prints the capture's figures over a private PulseAudio with two null sinks (the first is the
// default output), without a window:
//  1. CPU use of the whole process (process CPU time over wall time, as a share of one core) while
//     the listener records silence from the default output's monitor through the sound server,
//     over --seconds (default 30), and per thread;
//  2. the same through PortAudio's ALSA "default" device (the pulse plugin), for comparison;
//  3. the time from a device pick to the first block captured from the new source, over --switches
//     picks (default 20) alternating between the two monitors: median and worst; once with sound
//     (digital silence) playing into both outputs at a 20 ms latency, as during a lecture, and once
//     with both outputs idle, where a null sink renders its monitor only every 2 s.
#include "core/audio/AudioListener.h"
#include "platform/PlatformFactory.h"
#include "platform/linux/PulseSoundServer.h"
#include "support/PulseNullSink.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lectaro;
using Clock = std::chrono::steady_clock;

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of each thread of the process by name, from /proc.
std::map<QString, double> threadCpuSeconds() {
    std::map<QString, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const qsizetype open = line.indexOf(QLatin1Char('('));
        const qsizetype close = line.lastIndexOf(QLatin1Char(')'));
        const QStringList fields = line.mid(close + 2).split(QLatin1Char(' '));
        if (open < 0 || close < 0 || fields.size() < 13)
            continue;
        const QString name =
            tid == QString::number(getpid()) ? QStringLiteral("main") : line.mid(open + 1, close - open - 1);
        out[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return out;
}

// What the listener reports, with the moment of the first block after each open.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    QString openedSource;
    bool waitingForBlock = false;
    std::optional<Clock::time_point> opened;
    std::optional<Clock::time_point> firstBlock;
    long blocks = 0;

    std::unique_ptr<audio::AudioListener> makeListener() {
        auto listener = std::make_unique<audio::AudioListener>([](const QByteArray&, bool) {},
                                                               [this](double, bool) {
                                                                   std::lock_guard lock(mutex);
                                                                   ++blocks;
                                                                   if (waitingForBlock) {
                                                                       waitingForBlock = false;
                                                                       firstBlock = Clock::now();
                                                                       changed.notify_all();
                                                                   }
                                                               });
        listener->setStateCallback([this](bool capturing, const QString& source) {
            std::lock_guard lock(mutex);
            if (capturing) {
                openedSource = source;
                opened = Clock::now();
                waitingForBlock = true;
                firstBlock.reset();
            }
        });
        return listener;
    }
};

void measureCpu(const char* label, audio::AudioListener& listener, Probe& probe, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the stream opens and settles
    const auto threads0 = threadCpuSeconds();
    const double cpu0 = processCpuSeconds();
    long blocks0 = 0;
    {
        std::lock_guard lock(probe.mutex);
        blocks0 = probe.blocks;
    }
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = processCpuSeconds() - cpu0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - wall0).count();
    long blocks = 0;
    {
        std::lock_guard lock(probe.mutex);
        blocks = probe.blocks - blocks0;
    }
    std::printf("%s: %.2f %% of one core over %.1f s, %.1f blocks/s (%s)\n", label, 100.0 * cpu / elapsed, elapsed,
                blocks / elapsed, listener.isCapturing() ? "capturing" : "NOT capturing");
    for (const auto& [name, total] : threadCpuSeconds()) {
        const auto before = threads0.find(name);
        const double used = total - (before == threads0.end() ? 0.0 : before->second);
        if (used > 0)
            std::printf("  %-16s %.2f %%\n", qPrintable(name), 100.0 * used / elapsed);
    }
}

void measureSwitches(const char* label, const std::shared_ptr<ports::SoundServer>& server, int switches) {
    Probe probe;
    auto listener = probe.makeListener();
    listener->setCapture(platform::createAudioCapture(server));
    listener->start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> times;
    std::vector<double> opens;
    for (int i = 0; i < switches; ++i) {
        const bool toHeadphones = i % 2 == 0;
        const QString id = toHeadphones ? QStringLiteral("headphones.monitor") : QStringLiteral("lecture_out.monitor");
        const QString name =
            toHeadphones ? QStringLiteral("Monitor of headphones") : QStringLiteral("Monitor of lecture_out");
        const auto picked = Clock::now();
        listener->setSource(id);
        std::unique_lock lock(probe.mutex);
        const bool arrived = probe.changed.wait_for(
            lock, std::chrono::seconds(5), [&] { return probe.openedSource == name && probe.firstBlock.has_value(); });
        if (!arrived) {
            std::printf("pick %d: no block from %s within 5 s\n", i + 1, qPrintable(name));
            continue;
        }
        times.push_back(std::chrono::duration<double, std::milli>(*probe.firstBlock - picked).count());
        opens.push_back(std::chrono::duration<double, std::milli>(*probe.opened - picked).count());
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        std::sort(opens.begin(), opens.end());
        std::printf("%s: device pick to the new stream open: median %.1f ms, worst %.1f ms\n", label,
                    opens[opens.size() / 2], opens.back());
        std::printf("%s: device pick to first block of the new source: median %.1f ms, worst %.1f ms over %zu picks\n",
                    label, times[times.size() / 2], times.back(), times.size());
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of each CPU measurement."), QStringLiteral("s"),
                      QStringLiteral("30")});
    parser.addOption({QStringLiteral("switches"), QStringLiteral("Device picks to time."), QStringLiteral("n"),
                      QStringLiteral("20")});
    parser.addOption({QStringLiteral("only-switch"), QStringLiteral("Skip the CPU measurements.")});
    parser.process(app);
    const int seconds = std::max(1, parser.value(QStringLiteral("seconds")).toInt());
    const int switches = std::max(1, parser.value(QStringLiteral("switches")).toInt());

    test::PulseNullSink sink(QStringLiteral("lecture_out"), {QStringLiteral("headphones")});
    if (!sink.start()) {
        std::printf("no PulseAudio null sink: %s\n", qPrintable(sink.errorString()));
        return 1;
    }
    std::shared_ptr<platform::PulseSoundServer> server = platform::PulseSoundServer::connect(std::chrono::seconds(5));
    if (!server) {
        std::printf("the sound server does not answer\n");
        return 1;
    }

    const bool cpu = !parser.isSet(QStringLiteral("only-switch"));
    // 1. Through the sound server, following the default output's monitor.
    if (cpu) {
        Probe probe;
        auto listener = probe.makeListener();
        listener->setCapture(platform::createAudioCapture(server));
        listener->start();
        measureCpu("CPU on silence, sound server (default monitor)", *listener, probe, seconds);
    }
    // 2. Through PortAudio's ALSA default device (PULSE_SOURCE points it at the same monitor).
    if (cpu) {
        Probe probe;
        auto listener = probe.makeListener();
        listener->setCapture(platform::createAudioCapture(nullptr));
        listener->start();
        measureCpu("CPU on silence, PortAudio ALSA default device", *listener, probe, seconds);
    }
    // 3. From a pick to the first block of the new source, with sound playing and idle.
    {
        std::vector<std::unique_ptr<QProcess>> players;
        for (const QString& target : {QStringLiteral("lecture_out"), QStringLiteral("headphones")}) {
            auto player = std::make_unique<QProcess>();
            player->setProcessEnvironment(sink.clientEnvironment());
            player->setStandardInputFile(QStringLiteral("/dev/zero"));
            player->start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--device=") + target,
                                                    QStringLiteral("--latency-msec=20"), QStringLiteral("--raw"),
                                                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                                    QStringLiteral("--channels=2")});
            player->waitForStarted(5000);
            players.push_back(std::move(player));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measureSwitches("sound playing", server, switches);
        for (auto& player : players) {
            player->kill();
            player->waitForFinished(5000);
        }
    }
    measureSwitches("outputs idle", server, switches);
    return 0;
}
