#pragma once

#include "core/ports/AudioRouting.h"
#include "core/ports/CommandRunner.h"
#include "core/routing/OutputDevices.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace lectaro::routing {

// The multi-output device the bootstrap creates; "lectaro" makes later runs recognise it.
inline constexpr const char* LECTARO_OUTPUT_NAME = "Lectaro Output";
inline constexpr const char* DRIVER_PACKAGE_NAME = "BlackHole2ch.pkg";

struct BootstrapOptions {
    // Where the shipped driver package may be, in order of preference (bundledPkgCandidates()).
    QStringList packageCandidates;
    // Shown in the message when the driver is missing and no package is shipped.
    QString driverDownloadUrl;
    // Progress texts ("Installing BlackHole audio driver..."); exceptions it throws are swallowed.
    std::function<void(const QString&)> progress;
    // Waits between the checks for the freshly installed driver; a real sleep when empty.
    std::function<void(std::chrono::milliseconds)> wait;
};

// The shipped package locations for a program in `applicationDir`: the bundle's Resources folder
// when the program runs from its .app bundle, then the program's own folder.
QStringList bundledPkgCandidates(const QString& applicationDir);
// The first existing candidate.
std::optional<QString> bundledPkgPath(const QStringList& candidates);

// Makes sure the capture driver and a routing device exist; reports every outcome in the result
// (its "blackhole", "aggregate" and "message"). Listing errors propagate (DeviceError).
ports::BootstrapResult firstRunBootstrap(OutputDevices& devices, ports::CommandRunner& runner,
                                         const BootstrapOptions& options);

// Installs the driver package with administrator rights (the system asks for the password) and
// waits up to about 6 s for the device to appear. True only when the driver is listed afterwards.
bool installBlackhole(OutputDevices& devices, ports::CommandRunner& runner, std::optional<QString> packagePath,
                      const BootstrapOptions& options);

// Text quoted for a POSIX shell: unchanged when it holds only safe characters, otherwise in single
// quotes with every single quote written as '"'"'.
QString shellQuote(const QString& text);
// Text escaped for an AppleScript string literal (backslash and double quote).
QString appleScriptEscape(const QString& text);
// The osascript program and the AppleScript that installs the package as administrator.
QString installerAppleScript(const QString& packagePath);

// --- the overlay's driver check -----------------------------------------------------------------

// The driver's files; the driver is taken as present when either exists.
const QStringList& driverFiles();
// Homebrew's executables; Homebrew is taken as present when either exists.
const QStringList& homebrewExecutables();
// The Terminal command that installs the driver through Homebrew, installing Homebrew first when
// it is absent. The install-script address is used only over HTTPS.
QString homebrewInstallCommand(bool homebrewPresent, const QString& installScriptUrl);
// The AppleScript that opens Terminal running the command as given.
QString terminalAppleScript(const QString& command);

// The question the overlay asks when the driver's files are missing.
QString driverPromptTitle();
QString driverPromptText();

// The overlay's driver check: when neither driver file exists, asks the user (`confirm`) and on yes
// starts osascript, without waiting, to open Terminal with the Homebrew install command. Returns
// true when the Terminal was started.
bool checkBlackhole(const std::function<bool(const QString&)>& fileExists, const std::function<bool()>& confirm,
                    ports::CommandRunner& runner, const QString& installScriptUrl);

} // namespace lectaro::routing
