#include "app/SingleInstance.h"

#include "core/config/Constants.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWidget>

#include <cstdio>

namespace lectaro::app {

namespace {

constexpr int kConnectMs = 1000;
// How long a start waits for the running program to confirm; past it the socket counts as stale.
constexpr int kAnswerMs = 1000;
constexpr QByteArrayView kShowRequest = "show\n";
constexpr QByteArrayView kShownAnswer = "shown\n";
// Unix socket paths hold at most 107 bytes.
constexpr qsizetype kMaxSocketPath = 100;

QString socketName(const QString& dataDir) {
    const QByteArray hash =
        QCryptographicHash::hash(QDir::cleanPath(dataDir).toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString shortName = QStringLiteral("lectaro-") + QString::fromLatin1(hash);
    if constexpr (config::IS_WINDOWS)
        return shortName; // a named pipe
    const QString inDataDir = QDir(dataDir).filePath(QStringLiteral("instance.sock"));
    if (inDataDir.toUtf8().size() <= kMaxSocketPath)
        return inDataDir;
    // The runtime folder is the user's own (0700) as well.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? shortName : QDir(runtime).filePath(shortName + QStringLiteral(".sock"));
}

// Sends the show request and waits for the running program's confirmation.
bool askToShow(QLocalSocket& probe) {
    QDeadlineTimer deadline(kAnswerMs);
    if (probe.write(kShowRequest.data(), kShowRequest.size()) != kShowRequest.size())
        return false;
    probe.waitForBytesWritten(int(deadline.remainingTime()));
    while (probe.bytesAvailable() < kShownAnswer.size() && !deadline.hasExpired() &&
           probe.state() == QLocalSocket::ConnectedState)
        probe.waitForReadyRead(int(deadline.remainingTime()));
    const bool shown = probe.read(kShownAnswer.size()) == kShownAnswer;
    probe.abort();
    return shown;
}

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent) : QObject(parent), m_name(socketName(dataDir)) {
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
    {
        QLocalSocket probe;
        probe.connectToServer(m_name);
        if (probe.waitForConnected(kConnectMs)) {
            if (askToShow(probe))
                return false;
            // Something listens there but is not a running Lectaro (or is hung): starting anyway beats
            // ending silently with no window at every later start.
            const QByteArray line = QStringLiteral("Lectaro: nothing answered on %1 within %2 s; treating it as "
                                                   "stale and starting.\n")
                                        .arg(QDir::toNativeSeparators(m_name))
                                        .arg(kAnswerMs / 1000)
                                        .toLocal8Bit();
            std::fputs(line.constData(), stderr);
        }
    }
    // Nobody answered: a socket file left by a crashed run, or a listener that is not ours, is stale.
    QLocalServer::removeServer(m_name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(m_name);
    return true;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() < kShowRequest.size())
                return;
            // Only the one short request is understood; anything else is dropped with the connection.
            const QByteArray request = socket->read(kShowRequest.size());
            if (request == kShowRequest) {
                socket->write(kShownAnswer.data(), kShownAnswer.size());
                Q_EMIT activationRequested();
            }
            socket->disconnectFromServer(); // after the answer is written
        });
    }
}

void SingleInstance::bringToFront(QWidget* window) {
    if (!window)
        return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace lectaro::app
