#include "ServiceProcess.h"

#include "support/ProcessRun.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <signal.h>

namespace lectaro::svctest {

ServiceProcess::ServiceProcess(QStringList extraArgs, QMap<QString, QString> env)
    : m_extraArgs(std::move(extraArgs)), m_env(std::move(env)) {}

ServiceProcess::~ServiceProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString ServiceProcess::binary() {
    // Another build of the service (an older one, to see a test fail on it) may be named instead.
    const QString other = qEnvironmentVariable("LECTARO_SERVICE_UNDER_TEST");
    return other.isEmpty() ? QStringLiteral(LECTARO_SERVICE_BIN) : other;
}

QProcessEnvironment ServiceProcess::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList keys = env.keys();
    for (const QString& key : keys) {
        if (key.startsWith(QLatin1String("LECTARO_")))
            env.remove(key);
    }
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("share")));
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("*"));
    env.insert(QStringLiteral("NO_PROXY"), QStringLiteral("*"));
    for (auto it = m_env.begin(); it != m_env.end(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

bool ServiceProcess::start() {
    m_process.setProcessEnvironment(environment());
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);
    if (m_childSetup)
        m_process.setChildProcessModifier(m_childSetup);
    m_process.start(binary(), QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                          QStringLiteral("--data"), dataDir()} +
                                  m_extraArgs);
    if (!m_process.waitForStarted(10000)) {
        m_failure = QStringLiteral("cannot start ") + binary();
        return false;
    }
    static const QRegularExpression line(QStringLiteral("lectaro-service listening on (http://\\S+)"));
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        const auto match = line.match(QString::fromUtf8(output()));
        if (match.hasMatch()) {
            m_url = match.captured(1);
            return true;
        }
        if (m_process.state() == QProcess::NotRunning)
            break;
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    m_failure = QStringLiteral("no start-up line; output: ") + QString::fromUtf8(output()) +
                QStringLiteral(" errors: ") + QString::fromUtf8(m_process.readAllStandardError());
    return false;
}

quint16 ServiceProcess::port() const {
    return static_cast<quint16>(m_url.mid(m_url.lastIndexOf(QLatin1Char(':')) + 1).toUInt());
}

int ServiceProcess::stop(int signal, int timeoutMs) {
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    ::kill(static_cast<pid_t>(m_process.processId()), signal);
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return -1;
    }
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QByteArray ServiceProcess::output() {
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

bool ServiceProcess::waitForOutput(const QByteArray& needle, qsizetype from, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!output().mid(from).contains(needle)) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return output().mid(from).contains(needle);
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

CliRun ServiceProcess::cli(const QStringList& args, const QByteArray& input) const {
    return lectaro::test::runProcess(binary(), QStringList{QStringLiteral("--data"), dataDir()} + args, environment(),
                                     input);
}

bool ServiceProcess::addUser(const QString& name, const QString& password) const {
    return cli({QStringLiteral("user"), QStringLiteral("add"), name}, password.toUtf8() + '\n').exitCode == 0;
}

} // namespace lectaro::svctest
