#include "ServiceProcess.h"

#include "support/ProcessRun.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace lectaro::svctest {

namespace {

struct ConnectionClose {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnectionClose>;
struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;

Connection connectTo(const QByteArray& conninfo, QString* error) {
    Connection conn(PQconnectdb(conninfo.constData()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        if (error)
            *error = QString::fromUtf8(PQerrorMessage(conn.get()));
        return nullptr;
    }
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
}

// The value of one keyword of the server's connection string (host, user, port).
QString conninfoValue(const QByteArray& conninfo, const char* keyword) {
    PQconninfoOption* options = PQconninfoParse(conninfo.constData(), nullptr);
    QString value;
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (std::strcmp(o->keyword, keyword) == 0 && o->val)
            value = QString::fromUtf8(o->val);
    }
    PQconninfoFree(options);
    return value;
}

// A new, empty database on the test server; its URL, or empty.
QString createDatabase() {
    static std::atomic<int> counter{0};
    const QByteArray server = qgetenv("LECTARO_TEST_POSTGRES");
    const QString name = QStringLiteral("svc_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    Connection conn = connectTo(server, nullptr);
    if (!conn)
        return {};
    Result created(PQexec(conn.get(), ("CREATE DATABASE " + name).toUtf8().constData()));
    if (PQresultStatus(created.get()) != PGRES_COMMAND_OK)
        return {};
    QString url = QStringLiteral("postgresql://%1@/%2?host=%3")
                      .arg(conninfoValue(server, "user"), name,
                           QString::fromLatin1(QUrl::toPercentEncoding(conninfoValue(server, "host"))));
    if (const QString port = conninfoValue(server, "port"); !port.isEmpty())
        url += QStringLiteral("&port=") + port;
    return url;
}

} // namespace

ServiceProcess::ServiceProcess(QStringList extraArgs, QMap<QString, QString> env)
    : m_extraArgs(std::move(extraArgs)), m_env(std::move(env)) {
    // Without its database the run would quietly fall back to SQLite and test the wrong store.
    if (usesPostgres() && (m_databaseUrl = createDatabase()).isEmpty())
        qFatal("cannot create a database on the test server %s", qgetenv("LECTARO_TEST_POSTGRES").constData());
}

bool ServiceProcess::usesPostgres() {
    return !qEnvironmentVariableIsEmpty("LECTARO_TEST_POSTGRES");
}

void ServiceProcess::shareStoreWith(const ServiceProcess& other) {
    m_sharedDataDir = other.dataDir();
    m_databaseUrl = other.m_databaseUrl;
}

bool ServiceProcess::execSql(const QString& sql, QString* error, bool onServer) const {
    if (!usesPostgres()) {
        const CliRun run = lectaro::test::runProcess(QStringLiteral("sqlite3"),
                                                     {QDir(dataDir()).filePath(QStringLiteral("service.db")), sql},
                                                     QProcessEnvironment::systemEnvironment());
        if (error)
            *error = QString::fromUtf8(run.err);
        return run.exitCode == 0;
    }
    Connection conn = connectTo(onServer ? qgetenv("LECTARO_TEST_POSTGRES") : m_databaseUrl.toUtf8(), error);
    if (!conn)
        return false;
    Result result(PQexec(conn.get(), sql.toUtf8().constData()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return true;
    if (error)
        *error = QString::fromUtf8(PQresultErrorMessage(result.get()));
    return false;
}

QByteArray ServiceProcess::storedData() const {
    QByteArray stored;
    if (!usesPostgres()) {
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            QFile file(QDir(dataDir()).filePath(QStringLiteral("service.db") + suffix));
            if (file.open(QIODevice::ReadOnly))
                stored += file.readAll();
        }
        return stored;
    }
    Connection conn = connectTo(m_databaseUrl.toUtf8(), nullptr);
    if (!conn)
        return stored;
    for (const char* table : {"users", "tokens", "sign_in_attempts", "ratings", "login_throttle"}) {
        Result rows(PQexec(conn.get(), (std::string("SELECT row_to_json(t)::text FROM ") + table + " t").c_str()));
        for (int row = 0; row < PQntuples(rows.get()); ++row)
            stored += QByteArray(PQgetvalue(rows.get(), row, 0)) + '\n';
    }
    return stored;
}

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
    if (!m_databaseUrl.isEmpty())
        env.insert(QStringLiteral("LECTARO_DATABASE_URL"), m_databaseUrl);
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
