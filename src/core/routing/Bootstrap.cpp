/*
 * Gets a Mac ready to capture its own sound, by two separate routes. firstRunBootstrap() looks for
 * the driver in the device list, installs the shipped package through osascript if needed, and
 * then finds or creates a multi-output device joining the current speakers and the driver.
 * checkBlackhole() looks for the driver's files instead and, if the user agrees, opens Terminal
 * with a Homebrew command. Both routes build their scripts from the same helpers, which quote for
 * the shell first and escape for AppleScript second.
 */
#include "core/routing/Bootstrap.h"

#include "core/routing/AudioRouter.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <thread>

namespace lectaro::routing {

namespace {

// Fifteen checks have fourteen pauses between them, so the waiting adds up to 14 * 400 ms = 5.6 s.
constexpr int kInstallChecks = 15;
constexpr std::chrono::milliseconds kInstallCheckInterval{400};

// Progress is only informative, so a callback that throws must not break off an installation
// halfway.
void report(const BootstrapOptions& options, const QString& text) {
    if (!options.progress)
        return;
    try {
        options.progress(text);
    } catch (...) {
    }
}

void wait(const BootstrapOptions& options, std::chrono::milliseconds interval) {
    if (options.wait)
        options.wait(interval);
    else
        std::this_thread::sleep_for(interval);
}

// Accepts ASCII only. A space, a quote, a dollar sign or a Cyrillic letter fails the test, and one
// such character makes shellQuote() quote the whole text.
bool isShellSafe(QChar c) {
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return QStringView(u"@%+=:,./_-").contains(c);
}

} // namespace

// A program in /Applications/Lectaro.app/Contents/MacOS gets
// /Applications/Lectaro.app/Contents/Resources/BlackHole2ch.pkg as its first candidate;
// cleanPath() resolves the ".." and the doubled slash. Outside a bundle only the program's own
// folder is listed.
QStringList bundledPkgCandidates(const QString& applicationDir) {
    QStringList candidates;
    const QDir dir(applicationDir);
    // Packaged: <bundle>.app/Contents/MacOS/<program>, the package in Contents/Resources.
    if (QDir::cleanPath(applicationDir).endsWith(QLatin1String(".app/Contents/MacOS")))
        candidates << QDir::cleanPath(dir.filePath(QStringLiteral("../Resources/")) + QLatin1Char('/') +
                                      QLatin1String(DRIVER_PACKAGE_NAME));
    candidates << dir.filePath(QLatin1String(DRIVER_PACKAGE_NAME));
    return candidates;
}

std::optional<QString> bundledPkgPath(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        // A folder with the package's name does not count.
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return std::nullopt;
}

QString shellQuote(const QString& text) {
    // Without the quotes an empty text would vanish from the command line instead of being an
    // empty argument.
    if (text.isEmpty())
        return QStringLiteral("''");
    if (std::all_of(text.begin(), text.end(), isShellSafe))
        return text;
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, a
    // double-quoted ' is added, and the quoting is opened again: it's becomes 'it'"'"'s'.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Works in one pass, so a backslash it has added is not escaped again: say "hi" becomes say
// \"hi\".
QString appleScriptEscape(const QString& text) {
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// The order matters. AppleScript unwraps its string literal first and the shell reads the result,
// so the path is quoted for the shell before the whole command is escaped for AppleScript.
QString installerAppleScript(const QString& packagePath) {
    const QString command =
        QStringLiteral("/usr/sbin/installer -pkg ") + shellQuote(packagePath) + QStringLiteral(" -target /");
    return QStringLiteral("do shell script \"") + appleScriptEscape(command) +
           QStringLiteral("\" with administrator privileges");
}

bool installBlackhole(OutputDevices& devices, ports::CommandRunner& runner, std::optional<QString> packagePath,
                      const BootstrapOptions& options) {
    // A path given by the caller takes precedence; the candidates are searched only when there is
    // none.
    if (!packagePath)
        packagePath = bundledPkgPath(options.packageCandidates);
    if (!packagePath || !QFileInfo(*packagePath).isFile())
        return false;
    // The path is made absolute because the shell that runs the installer need not start in this
    // program's working folder.
    const ports::CommandResult result =
        runner.run(QStringLiteral("osascript"),
                   {QStringLiteral("-e"), installerAppleScript(QFileInfo(*packagePath).absoluteFilePath())});
    // Not started, cancelled at the password prompt, or the installer failed.
    if (!result.started || result.exitCode != 0)
        return false;
    // A successful exit status alone is not taken as proof, as the new device may be listed with a
    // delay. There is no pause after the last check.
    for (int check = 1; check <= kInstallChecks; ++check) {
        if (isBlackholeInstalled(devices))
            return true;
        if (check < kInstallChecks)
            wait(options, kInstallCheckInterval);
    }
    return false;
}

// Works in two stages, the driver first and then the routing device. A return from the first stage
// leaves the aggregate field empty, which means not attempted.
ports::BootstrapResult firstRunBootstrap(OutputDevices& devices, ports::CommandRunner& runner,
                                         const BootstrapOptions& options) {
    ports::BootstrapResult result;
    if (isBlackholeInstalled(devices)) {
        result.blackhole = QStringLiteral("ok");
    } else {
        // Looked up here, before installBlackhole(), so that having no package is reported as
        // "missing" and not as "failed", and without a password prompt.
        const std::optional<QString> package = bundledPkgPath(options.packageCandidates);
        if (!package) {
            result.blackhole = QStringLiteral("missing");
            result.message = QStringLiteral("BlackHole audio driver is not installed. Download it from ") +
                             options.driverDownloadUrl + QStringLiteral(" and run Lectaro again.");
            return result;
        }
        report(options, QStringLiteral("Installing BlackHole audio driver..."));
        if (!installBlackhole(devices, runner, package, options)) {
            result.blackhole = QStringLiteral("failed");
            result.message = QStringLiteral("BlackHole installation failed or was cancelled.");
            return result;
        }
        result.blackhole = QStringLiteral("installed");
    }

    // Read after the installation so that a new driver is included. The pointers blackhole and
    // speakers refer into this list, so it must not change below.
    const std::vector<OutputDevice> listed = devices.listOutputDevices();
    // An existing routing device is reused, going by its name alone. This is also how a "Lectaro
    // Output" from an earlier run is found instead of being created twice.
    for (const OutputDevice& device : listed) {
        if (isAggregateRoutingDevice(device.name)) {
            result.aggregate = QStringLiteral("ok");
            result.message = QStringLiteral("Using existing multi-output: ") + device.name;
            return result;
        }
    }
    // Fills in the shared result and returns a copy. The driver's state set above is kept, so the
    // caller can see "installed" together with a failed routing device.
    const auto failed = [&result](const QString& message) {
        result.aggregate = QStringLiteral("failed");
        result.message = message;
        return result;
    };
    const OutputDevice* blackhole = nullptr;
    for (const OutputDevice& device : listed) {
        if (isBlackholeName(device.name)) {
            blackhole = &device;
            break;
        }
    }
    if (!blackhole)
        return failed(QStringLiteral("BlackHole device not found after install."));
    // The system gives only an id for the default output; the list supplies the UID needed to
    // build the device and the name used in the message.
    std::uint32_t speakersId = 0;
    try {
        speakersId = devices.defaultOutputDevice();
    } catch (const DeviceError&) {
        return failed(QStringLiteral("Could not read default output device."));
    }
    const OutputDevice* speakers = nullptr;
    for (const OutputDevice& device : listed) {
        if (device.id == speakersId) {
            speakers = &device;
            break;
        }
    }
    if (!speakers)
        return failed(QStringLiteral("Default output device not found in device list."));

    report(options, QStringLiteral("Creating Lectaro Output (Multi-Output Device)..."));
    try {
        // The speakers drive the clock; the virtual driver has none, so it is drift-compensated.
        devices.createMultiOutputDevice(QLatin1String(LECTARO_OUTPUT_NAME), speakers->uid,
                                        {speakers->uid, blackhole->uid}, {blackhole->uid});
    } catch (const DeviceError& error) {
        return failed(QStringLiteral("Could not create Multi-Output Device: ") + QString::fromUtf8(error.what()));
    }
    // The device now exists but is not yet the default output; AudioRouter::start() makes that
    // switch.
    result.aggregate = QStringLiteral("created");
    result.message = QStringLiteral("Created '") + QLatin1String(LECTARO_OUTPUT_NAME) + QStringLiteral("' with ") +
                     speakers->name + QStringLiteral(" + BlackHole.");
    return result;
}

const QStringList& driverFiles() {
    static const QStringList files{QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver"),
                                   QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole.driver")};
    return files;
}

const QStringList& homebrewExecutables() {
    static const QStringList files{QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew")};
    return files;
}

// The steps are joined with "&&", so each runs only if the one before it exits with status 0, and
// the "Done!" line is not reached after a failed brew install.
QString homebrewInstallCommand(bool homebrewPresent, const QString& installScriptUrl) {
    QStringList steps{QStringLiteral("brew install blackhole-2ch"),
                      QStringLiteral("echo \"\\n\\nDone! Restart your Mac, then reopen Lectaro.\""),
                      QStringLiteral("read -p \"Press Enter to close...\"")};
    if (!homebrewPresent) {
        // The script runs as the user's own code: fetch it only over HTTPS, and keep the address
        // (a setting) from changing the command.
        const QUrl url(installScriptUrl);
        // An invalid address or one with another scheme, such as plain http, is replaced by the
        // built-in address. Full encoding turns spaces and non-ASCII characters into percent codes
        // before shellQuote() sees the text.
        const QString address = url.isValid() && url.scheme() == QLatin1String("https")
                                    ? url.toString(QUrl::FullyEncoded)
                                    : QStringLiteral(LECTARO_HOMEBREW_INSTALL_URL);
        // Goes to the front because the brew step depends on it. Quoting starts afresh inside
        // $(...), so single quotes from shellQuote() keep their meaning there despite the
        // surrounding double quotes.
        steps.prepend(QStringLiteral("/bin/bash -c \"$(curl --proto '=https' --tlsv1.2 -fsSL ") + shellQuote(address) +
                      QStringLiteral(")\""));
    }
    return steps.join(QLatin1String(" && "));
}

// Escaping here lets the command reach Terminal unchanged: the \n in the echo step is written as
// \\n in the script, and AppleScript turns it back into \n.
QString terminalAppleScript(const QString& command) {
    return QStringLiteral("tell application \"Terminal\" to do script \"") + appleScriptEscape(command) +
           QStringLiteral("\"");
}

QString driverPromptTitle() {
    return QStringLiteral("BlackHole Required");
}

QString driverPromptText() {
    return QStringLiteral("Lectaro needs BlackHole audio driver to capture system sound.\n\n"
                          "BlackHole is not installed on your Mac.\n\n"
                          "Do you want to install it now?\n"
                          "(Requires Homebrew. A Terminal window will open.)");
}

// False covers three cases: the driver is present, the user declined, or osascript could not be
// started. True says only that osascript was started, not that the driver is installed.
bool checkBlackhole(const std::function<bool(const QString&)>& fileExists, const std::function<bool()>& confirm,
                    ports::CommandRunner& runner, const QString& installScriptUrl) {
    const auto anyExists = [&fileExists](const QStringList& paths) {
        return std::any_of(paths.begin(), paths.end(), fileExists);
    };
    // The order keeps the question from appearing when a driver file exists, and Homebrew is
    // looked for only after a yes.
    if (anyExists(driverFiles()) || !confirm())
        return false;
    const QString command = homebrewInstallCommand(anyExists(homebrewExecutables()), installScriptUrl);
    return runner.startDetached(QStringLiteral("osascript"), {QStringLiteral("-e"), terminalAppleScript(command)});
}

} // namespace lectaro::routing
