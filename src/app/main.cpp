// Lectaro's entry point: the start-up sequence with the real windows and the system's services.
#include "app/Composition.h"
#include "app/SingleInstance.h"
#include "app/Startup.h"
#include "core/config/ConfigStore.h"
#include "core/config/Constants.h"
#include "core/util/Diagnostics.h"
#include "platform/PlatformFactory.h"
#include "platform/ProcessHardening.h"
#include "ui/login/LoginWindow.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>

namespace {

// Whether a window can be shown at all; without a display Qt would abort with a long message.
bool hasDisplay() {
    if constexpr (lectaro::config::IS_MACOS || lectaro::config::IS_WINDOWS)
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv) {
    using namespace lectaro;
#ifdef NDEBUG
    // Release builds: a core dump would hold the session token.
    platform::disableCoreDumps();
#endif
    if (!hasDisplay()) {
        std::fputs("Lectaro: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "start it from a desktop session.\n",
                   stderr);
        return 1;
    }

    QApplication application(argc, argv);
    // Diagnostic lines quote the lecture: printed only on request (`--debug` or LECTARO_DEBUG=1).
    util::setDiagnostics(
        util::diagnosticsRequested(QCoreApplication::arguments(), qEnvironmentVariable("LECTARO_DEBUG")));
    QApplication::setApplicationName(QString::fromLatin1(config::APP_NAME));
    QApplication::setApplicationVersion(QString::fromLatin1(config::APP_VERSION));
    // The desktop entry's name: the desktop matches windows to it (icon, grouping, Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.lectaro.Lectaro"));
    // The sign-in window closes before the overlay opens: that must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    config::setCredentialStore(platform::createCredentialStore());
    config::ensureDataDir();

    // A second start shows the running program's window instead of capturing and answering twice.
    app::SingleInstance instance(config::dataDir());
    if (!instance.claim())
        return 0;
    QPointer<QWidget> front;
    QObject::connect(&instance, &app::SingleInstance::activationRequested, &instance,
                     [&front] { app::SingleInstance::bringToFront(front); });

    app::StartupHooks hooks;
    hooks.routing = platform::createAudioRouting();
    hooks.signIn = [&front] {
        ui::LoginWindow login;
        front = &login;
        return login.run();
    };
    hooks.runOverlay = [&front](const QString& token) {
        ui::AssistantApp overlay(app::overlayParts(token));
        overlay.checkServiceFeatures(); // answers stream as they are written where the service offers it
        front = &overlay;
        overlay.run();
    };
    return app::runStartup(std::move(hooks));
}
