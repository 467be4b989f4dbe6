/*
 * Runs a private PulseAudio daemon inside a temporary folder and drives it with the pactl and
 * paplay programs; flite makes speech files to play. start() writes a server script, launches the
 * daemon with an environment that points into the folder, polls its log for the ready line and
 * then redirects this process's PULSE_* variables to the new socket. stop() ends only the daemon:
 * folder and variables stay, so restart() comes back at the same address. The destructor puts the
 * variables back.
 */
#include "PulseNullSink.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace lectaro::test {

namespace {

// Used twice in start(), for launching the process and again for its ready line, so the two waits
// together can take about 30 seconds.
constexpr int START_TIMEOUT_MS = 15000;
constexpr int STOP_TIMEOUT_MS = 5000;
constexpr int POLL_INTERVAL_MS = 20;

// A Unix socket path must stay short (108 bytes); prefer the system's temporary folder, else /tmp.
std::unique_ptr<QTemporaryDir> makeShortTempDir() {
    QString base = QDir::tempPath();
    // With an ASCII base of 60 characters, the folder name adds 18 and "/runtime/native" 15, which
    // makes 93 and stays below the limit.
    if (base.size() > 60)
        base = QStringLiteral("/tmp");
    auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/lectaro-pa-XXXXXX"));
    return dir;
}

} // namespace

PulseNullSink::PulseNullSink(const QString& sinkName, const QStringList& otherSinks)
    : m_sinkName(sinkName), m_otherSinks(otherSinks) {}

PulseNullSink::~PulseNullSink() {
    // The daemon must be gone before the members are destroyed, because m_dir then removes the
    // folder it works in.
    stop();
    restoreVariables();
}

// Empty until the first start() has created the folder; after stop() it still names the old
// socket, which a restart uses again.
QString PulseNullSink::serverAddress() const {
    return m_dir ? QStringLiteral("unix:") + m_dir->filePath(QStringLiteral("runtime/native")) : QString();
}

bool PulseNullSink::isRunning() const {
    return m_server.state() == QProcess::Running;
}

bool PulseNullSink::start() {
    if (isRunning())
        return true;
    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty()) {
        m_error = QStringLiteral("pulseaudio is not installed");
        return false;
    }
    if (!m_dir) // a restart keeps the folder, and so the socket
        m_dir = makeShortTempDir();
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    for (const char* sub : {"runtime", "state", "home", "config"})
        QDir(m_dir->path()).mkpath(QString::fromLatin1(sub));
    const QString socket = m_dir->filePath(QStringLiteral("runtime/native"));

    // Only what the tests need: the null sink (its monitor is the capture source) and the socket.
    const QString script = m_dir->filePath(QStringLiteral("server.pa"));
    {
        // The inner block closes the file, and so flushes it, before the daemon is told to read
        // it.
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            m_error = QStringLiteral("cannot write the server script");
            return false;
        }
        // Each sink is described by its own name, so its monitor reads "Monitor of <name>".
        QString text = QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 channels=2 "
                                      "sink_properties=device.description=%1\n"
                                      "load-module module-native-protocol-unix auth-anonymous=1 socket=%2\n"
                                      "set-default-sink %1\n"
                                      "set-default-source %1.monitor\n")
                           .arg(m_sinkName, socket);
        for (const QString& other : m_otherSinks)
            text += QStringLiteral("load-module module-null-sink sink_name=%1 rate=48000 channels=2 "
                                   "sink_properties=device.description=%1\n")
                        .arg(other);
        file.write(text.toUtf8());
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Home, configuration, runtime and state all point into the folder, so the daemon neither
    // picks up the user's settings nor meets the user's own sound server there.
    env.insert(QStringLiteral("HOME"), m_dir->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir->filePath(QStringLiteral("state")));
    // On a restart this process's environment already holds the address set at the end of start();
    // the daemon must not inherit the address of the socket it is about to create.
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_server.setProcessEnvironment(env);
    // The server logs to a file, so that a full pipe can never block it.
    const QString logFile = m_dir->filePath(QStringLiteral("pulse.log"));
    QFile::remove(logFile); // a restart waits for its own start-up line
    m_server.setStandardOutputFile(QProcess::nullDevice());
    m_server.setStandardErrorFile(QProcess::nullDevice());
    // As root PulseAudio warns that it is meant for a user session but runs; --system stays off.
    m_server.start(pulseaudio, {QStringLiteral("--daemonize=no"), QStringLiteral("--system=false"),
                                QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=false"),
                                QStringLiteral("--realtime=false"), QStringLiteral("--high-priority=false"),
                                QStringLiteral("--log-target=file:") + logFile, QStringLiteral("--log-level=info"),
                                QStringLiteral("-n"), QStringLiteral("-F"), script});
    if (!m_server.waitForStarted(START_TIMEOUT_MS)) {
        m_error = QStringLiteral("pulseaudio did not start: ") + m_server.errorString();
        return false;
    }

    // The server says in its log when it is ready to take clients.
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    QByteArray log;
    while (!log.contains("Daemon startup complete.")) {
        // waitForFinished() is also the pause between polls: it gives true as soon as the daemon
        // exits, so an early exit is reported at once instead of at the deadline.
        if (m_server.waitForFinished(POLL_INTERVAL_MS) || deadline.hasExpired()) {
            m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromUtf8(log.right(2000));
            stop();
            return false;
        }
        // The log may not exist yet; then the open fails, log stays as it was and the next round
        // tries again.
        QFile file(logFile);
        if (file.open(QIODevice::ReadOnly))
            log = file.readAll();
    }

    // Set only once the daemon is ready, so a failed first start leaves the process's variables
    // untouched.
    setVariable("PULSE_SERVER", serverAddress().toUtf8());
    setVariable("PULSE_SINK", m_sinkName.toUtf8());
    setVariable("PULSE_SOURCE", monitorName().toUtf8());
    return true;
}

void PulseNullSink::stop() {
    if (m_server.state() == QProcess::NotRunning)
        return;
    // The daemon runs with --daemonize=no, so it is the direct child that this signal reaches.
    m_server.terminate();
    if (!m_server.waitForFinished(STOP_TIMEOUT_MS)) {
        m_server.kill();
        m_server.waitForFinished(STOP_TIMEOUT_MS);
    }
}

bool PulseNullSink::restart() {
    stop();
    return start();
}

// Changes only the server's own default. m_sinkName stays, so play() and PULSE_SINK still name the
// sink given to the constructor.
bool PulseNullSink::setDefaultSink(const QString& sink) {
    QProcess pactl;
    // Points pactl at the private server; with the plain environment it could change the default
    // output of the user's session.
    pactl.setProcessEnvironment(clientEnvironment());
    pactl.setProcessChannelMode(QProcess::MergedChannels);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), sink});
    if (!pactl.waitForFinished(STOP_TIMEOUT_MS)) {
        pactl.kill();
        pactl.waitForFinished(STOP_TIMEOUT_MS);
        return false;
    }
    return pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
}

QProcessEnvironment PulseNullSink::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Before the first start() there is no server to name, and the result is the plain system
    // environment.
    if (m_dir) {
        env.insert(QStringLiteral("PULSE_SERVER"), serverAddress());
        env.insert(QStringLiteral("PULSE_SINK"), m_sinkName);
        env.insert(QStringLiteral("PULSE_SOURCE"), monitorName());
    }
    return env;
}

bool PulseNullSink::play(const QString& wavFile, int timeoutMs) {
    return playInto(m_sinkName, wavFile, timeoutMs);
}

bool PulseNullSink::playInto(const QString& sink, const QString& wavFile, int timeoutMs) {
    QProcess player;
    player.setProcessEnvironment(clientEnvironment());
    player.setProcessChannelMode(QProcess::MergedChannels);
    player.start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, wavFile});
    // A paplay that cannot be started also ends up here, as waitForFinished() then gives false.
    if (!player.waitForFinished(timeoutMs)) {
        player.kill();
        player.waitForFinished(STOP_TIMEOUT_MS);
        return false;
    }
    return player.exitStatus() == QProcess::NormalExit && player.exitCode() == 0;
}

bool PulseNullSink::synthesizeSpeech(const QString& text, const QString& wavFile) {
    QProcess flite;
    flite.setProcessChannelMode(QProcess::MergedChannels);
    flite.start(QStringLiteral("flite"), {QStringLiteral("-voice"), QStringLiteral("slt"), QStringLiteral("-t"), text,
                                          QStringLiteral("-o"), wavFile});
    if (!flite.waitForFinished(60000)) {
        flite.kill();
        flite.waitForFinished(STOP_TIMEOUT_MS);
        return false;
    }
    // Exit code 0 alone is not enough: a missing file has size 0, and a file of up to 44 bytes
    // counts as a failure too.
    return flite.exitStatus() == QProcess::NormalExit && flite.exitCode() == 0 && QFileInfo(wavFile).size() > 44;
}

// Saves a variable's value only at its first change. If PULSE_SINK was "a" before start(), a
// restart sets it again, but the saved value remains "a" and not the sink's name.
void PulseNullSink::setVariable(const char* name, const QByteArray& value) {
    bool known = false;
    for (const SavedVariable& saved : m_saved)
        known = known || saved.name == name;
    if (!known)
        m_saved.push_back({QByteArray(name), qgetenv(name), qEnvironmentVariableIsSet(name)});
    qputenv(name, value);
}

void PulseNullSink::restoreVariables() {
    for (const SavedVariable& saved : m_saved) {
        // qgetenv() gives an empty array both for an unset and for an empty variable; wasSet tells
        // them apart, so an unset one is removed again rather than left empty.
        if (saved.wasSet)
            qputenv(saved.name.constData(), saved.value);
        else
            qunsetenv(saved.name.constData());
    }
    m_saved.clear();
}

} // namespace lectaro::test
