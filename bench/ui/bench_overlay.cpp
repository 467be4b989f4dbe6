// Prints two figures of the overlay window:
//  1. its CPU use (process CPU time over wall time, as a share of one core) while capture runs on
//     silence from a private PulseAudio null sink, over --seconds (default 60), then over as long
//     again with the status glow kept breathing (as while the status keeps changing);
//  2. the time to append the 1000th exchange (question line, thinking dots, answer with a folded
//     example, separator) to the answer log, the median of --runs fresh logs (default 5).
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include "app/Composition.h"
#include "core/audio/AudioListener.h"
#include "support/PulseNullSink.h"
#include "support/TempDataDir.h"
#include "ui/overlay/AnswerLog.h"
#include "ui/overlay/AssistantApp.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <unistd.h>
#include <vector>

using namespace lectaro;

namespace {

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void appendExchange(ui::AssistantApp& app, int i) {
    app.appendQa(QStringLiteral("\nQ: question number %1 about the lecture's topic?\n").arg(i),
                 QStringLiteral("question"));
    app.startThinking();
    app.showAnswer(QStringLiteral("Answer %1: a couple of sentences that explain the point in plain words, as the "
                                  "model writes them.\n[EXAMPLE]\nA worked example with a few lines,\nspread over "
                                  "two lines.")
                       .arg(i));
}

// CPU seconds of each thread of the process by name, from /proc (Linux).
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
            tid == QString::number(getpid()) ? QStringLiteral("UI thread") : line.mid(open + 1, close - open - 1);
        out[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of the CPU measurement."), QStringLiteral("s"),
                      QStringLiteral("60")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Fresh logs for the append timing."), QStringLiteral("n"),
                      QStringLiteral("5")});
    parser.process(qapp);
    const int seconds = std::max(1, parser.value(QStringLiteral("seconds")).toInt());
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());

    test::TempDataDir dataDir;
    test::PulseNullSink sink;
    const bool sound = sink.start();
    if (!sound)
        std::printf("note: no PulseAudio null sink (%s); capture has no device\n", qPrintable(sink.errorString()));

    // 1. CPU while listening to silence.
    {
        ui::AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        QEventLoop settle;
        QTimer::singleShot(3000, &settle, &QEventLoop::quit); // let capture open its stream and settle
        settle.exec();
        const bool capturing = app.listener().isCapturing();
        const auto threads0 = threadCpuSeconds();
        const double cpu0 = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu = processCpuSeconds() - cpu0;
        const double elapsed = wall.nsecsElapsed() / 1e9;
        std::printf("overlay CPU while capturing silence: %.2f %% of one core over %.1f s (capture %s)\n",
                    100.0 * cpu / elapsed, elapsed, capturing ? "running" : "NOT running");
        for (const auto& [name, total] : threadCpuSeconds()) {
            const auto before = threads0.find(name);
            const double used = total - (before == threads0.end() ? 0.0 : before->second);
            if (used > 0)
                std::printf("  %-16s %.2f %%\n", qPrintable(name), 100.0 * used / elapsed);
        }
        // The same with the status glow breathing all along, as while something keeps changing (a
        // new status every second).
        QTimer changes;
        QObject::connect(&changes, &QTimer::timeout, &app, [&app] { app.keepGlowing(); });
        changes.start(1000);
        app.keepGlowing();
        const double glowCpu0 = processCpuSeconds();
        QElapsedTimer glowWall;
        glowWall.start();
        QEventLoop glowLoop;
        QTimer::singleShot(seconds * 1000, &glowLoop, &QEventLoop::quit);
        glowLoop.exec();
        std::printf("overlay CPU with the status glow breathing: %.2f %% of one core over %.1f s\n",
                    100.0 * (processCpuSeconds() - glowCpu0) / (glowWall.nsecsElapsed() / 1e9),
                    glowWall.nsecsElapsed() / 1e9);
        changes.stop();
        app.doClose();
    }

    // 2. The 1000th exchange.
    std::vector<double> times;
    std::vector<double> filling; // exchanges 900 to 999, appended back to back
    for (int r = 0; r < runs; ++r) {
        ui::AssistantApp app(lectaro::app::overlayParts(QStringLiteral("token"), QStringLiteral("http://127.0.0.1:9")));
        app.show();
        for (int i = 1; i < 1000; ++i) {
            QElapsedTimer each;
            each.start();
            appendExchange(app, i);
            if (i >= 900)
                filling.push_back(each.nsecsElapsed() / 1e6);
        }
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        appendExchange(app, 1000);
        times.push_back(t.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents(); // the repaint that follows, outside the figure
        app.doClose();
    }
    std::sort(times.begin(), times.end());
    std::printf("append of the 1000th exchange: median %.3f ms, min %.3f ms, max %.3f ms over %d runs\n",
                times[times.size() / 2], times.front(), times.back(), runs);
    std::sort(filling.begin(), filling.end());
    std::printf("exchanges 900 to 999 appended back to back: median %.3f ms\n", filling[filling.size() / 2]);
    return 0;
}
