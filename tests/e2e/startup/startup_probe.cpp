// A stand-in for the lectaro program: the real start-up sequence with the simulated macOS routing
// (its state kept in a file) and plain windows for the sign-in and the overlay. It reports each
// stage on standard output so that a test can send signals at the right moment.
//
//   lectaro_startup_probe STATE_FILE signin-closed|signin-waits|overlay-closes|overlay-waits|overlay-crashes
#include "app/Startup.h"
#include "platform/sim/SimAudioRouting.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

void report(const char* stage) {
    std::printf("%s\n", stage);
    std::fflush(stdout);
}

// Shows a window and runs an event loop until it is closed.
void runWindow(const char* stage, bool closeAtOnce) {
    QWidget window;
    window.setAttribute(Qt::WA_QuitOnClose, false);
    window.show();
    QEventLoop loop;
    QObject::connect(&window, &QObject::destroyed, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, &loop, [&] {
        report(stage);
        if (closeAtOnce)
            loop.quit();
    });
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STATE_FILE MODE\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QString stateFile = QString::fromLocal8Bit(argv[1]);
    const QString mode = QString::fromLocal8Bit(argv[2]);

    lectaro::app::StartupHooks hooks;
    hooks.routing = std::make_shared<lectaro::platform::sim::SimAudioRouting>(stateFile);
    hooks.signIn = [&mode]() -> std::optional<QString> {
        if (mode == QLatin1String("signin-closed"))
            return std::nullopt;
        if (mode == QLatin1String("signin-waits")) {
            runWindow("signing-in", false);
            return std::nullopt;
        }
        return QStringLiteral("session-token");
    };
    hooks.runOverlay = [&mode](const QString&) {
        if (mode == QLatin1String("overlay-crashes")) {
            report("overlay-running");
            std::abort();
        }
        runWindow("overlay-running", mode == QLatin1String("overlay-closes"));
    };
    const int status = lectaro::app::runStartup(std::move(hooks));
    report("ended");
    return status;
}
