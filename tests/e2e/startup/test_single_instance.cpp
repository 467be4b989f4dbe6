// One running program per data folder: a later start asks the running one to show itself, and a
// listener on the socket that never answers (not ours, or hung) does not keep Lectaro from starting.
#include "app/SingleInstance.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using lectaro::app::SingleInstance;

namespace {

class StderrCapture {
public:
    StderrCapture() {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    QString text() {
        restore();
        m_file.seek(0);
        return QString::fromLocal8Bit(m_file.readAll());
    }

private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// A plain Unix socket bound to the path: listening without ever accepting, or closed at once so only
// the file stays (as after a crash).
class RawListener {
public:
    RawListener(const QString& path, bool keepListening) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
        if (!keepListening) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    // A later start in its own thread (its claim blocks while this thread's event loop answers).
    // Returns 1 when it would run, 0 when it handed over to the running one, -1 when it hung.
    static int laterStart(const QString& dir) {
        std::atomic<int> result{-1};
        std::thread worker([&] {
            SingleInstance later(dir);
            result = later.claim() ? 1 : 0;
        });
        QDeadlineTimer deadline(20000);
        while (result == -1 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        worker.join();
        return result;
    }

private Q_SLOTS:
    void laterStartShowsTheRunningOne();
    void strayListenerIsStale_data();
    void strayListenerIsStale();
};

void TestSingleInstance::laterStartShowsTheRunningOne() {
    QTemporaryDir dir;
    SingleInstance running(dir.path());
    QVERIFY(running.claim());
    QSignalSpy shown(&running, &SingleInstance::activationRequested);

    StderrCapture err;
    QCOMPARE(laterStart(dir.path()), 0);
    QCOMPARE(shown.size(), 1);
    QCOMPARE(err.text(), QString()); // a normal hand-over says nothing
}

void TestSingleInstance::strayListenerIsStale_data() {
    QTest::addColumn<QString>("stray");
    QTest::addColumn<bool>("reported");
    QTest::newRow("accepts, never reads") << "qt" << true;
    QTest::newRow("listens, never accepts") << "raw" << true;
    QTest::newRow("socket file left by a crash") << "file" << false;
}

void TestSingleInstance::strayListenerIsStale() {
    QFETCH(QString, stray);
    QFETCH(bool, reported);
    QTemporaryDir dir;
    const QString path = SingleInstance(dir.path()).serverName();
    QVERIFY(path.startsWith(dir.path()));

    QLocalServer qtStray;
    QList<QLocalSocket*> heldOpen;
    std::unique_ptr<RawListener> rawStray;
    if (stray == "qt") {
        QVERIFY(qtStray.listen(path));
        connect(&qtStray, &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket* socket = qtStray.nextPendingConnection())
                heldOpen << socket; // kept open, never read
        });
    } else {
        rawStray = std::make_unique<RawListener>(path, stray == "raw");
        QVERIFY(rawStray->ok());
    }
    QVERIFY(QFileInfo::exists(path));

    // The start that finds the stray runs instead of ending silently, and says why on standard error.
    StderrCapture err;
    SingleInstance running(dir.path());
    QVERIFY(running.claim());
    const QString said = err.text();
    if (reported) {
        QVERIFY2(said.contains("nothing answered on " + path) && said.contains("treating it as stale and starting"),
                 qPrintable(said));
        if (stray == "qt")
            QTRY_COMPARE(heldOpen.size(), 1); // the stray did take the connection
    } else {
        QCOMPARE(said, QString());
    }

    // It now owns the socket: the next start hands over to it.
    QSignalSpy shown(&running, &SingleInstance::activationRequested);
    QCOMPARE(laterStart(dir.path()), 0);
    QCOMPARE(shown.size(), 1);
    qDeleteAll(heldOpen);
}

QTEST_MAIN(TestSingleInstance)

#include "test_single_instance.moc"
