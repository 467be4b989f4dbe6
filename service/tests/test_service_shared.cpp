#include "ServiceProcess.h"

#include "core/client/ServiceClient.h"
#include "core/util/Json.h"

#include <httplib.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace lectaro::client;
using lectaro::svctest::CliRun;
using lectaro::svctest::ConfigFile;
using lectaro::svctest::ServiceProcess;
using lectaro::util::Json;
using lectaro::util::JsonObject;

namespace {

// The failure's message for QVERIFY2, which evaluates it even when the call succeeded.
template <typename R> QString why(const R& result) {
    return result.ok() ? QString() : result.error();
}

// Two instances of the service on one store, as behind a load-balancing proxy: the same data
// folder with SQLite, the same database with PostgreSQL.
struct TwoInstances {
    explicit TwoInstances(const QStringList& args = {}) : first(args), second(args) { second.shareStoreWith(first); }
    bool start() { return first.start() && second.start(); }
    ServiceProcess first;
    ServiceProcess second;
};

httplib::Result request(const QString& base, const char* method, const std::string& path, const std::string& body = {},
                        const QString& token = {}) {
    httplib::Client client(base.toStdString());
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Headers headers;
    if (!token.isEmpty())
        headers.emplace("Authorization", "Bearer " + token.toStdString());
    if (std::string_view(method) == "GET")
        return client.Get(path, headers);
    return client.Post(path, headers, body, "application/json");
}

int statusOf(const httplib::Result& result) {
    return result ? result->status : -1;
}

QString detailOf(const httplib::Result& result) {
    if (!result)
        return QStringLiteral("no answer");
    const auto json = Json::parse(QByteArray::fromStdString(result->body));
    return json ? (*json)[u"detail"].toString() : QString::fromStdString(result->body);
}

std::string loginBody(const char* name, const char* password) {
    return Json(JsonObject{{"username", name}, {"password", password}}).dump().toStdString();
}

// For setChildSetup: files the service writes may not grow past `bytes` (a write beyond fails as
// on a full disk), and it is told so by an error, not the default signal. Only the soft limit is
// lowered, so that setFileSizeLimit() can lift it again without privileges.
std::function<void()> fileSizeLimit(rlim_t bytes) {
    return [bytes] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

// Sets the running service's file-size limit (up to its hard limit): room again on the disk.
bool setFileSizeLimit(const ServiceProcess& service, rlim_t bytes) {
    const auto pid = static_cast<pid_t>(service.pid());
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0)
        return false;
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    return ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

// What /healthz gives as the reason the store takes no write; empty when it answers otherwise.
QString cannotWrite(const ServiceProcess& service) {
    const auto health = request(service.url(), "GET", "/healthz");
    const QString prefix = QStringLiteral("The database cannot be written: ");
    const QString detail = detailOf(health);
    return statusOf(health) == 503 && detail.startsWith(prefix) ? detail.mid(prefix.size()) : QString();
}

// The reasons a store that takes no write may give here: a file-size limit ends SQLite's writes
// as a full disk does, or as an I/O error, depending on where the write stops.
QStringList expectedProblems() {
    if (ServiceProcess::usesPostgres())
        return {QStringLiteral("the database is read-only")};
    return {QStringLiteral("the disk is full"), QStringLiteral("the file size limit is reached"),
            QStringLiteral("the disk refuses writes (disk I/O error)")};
}

// Makes the PostgreSQL database read-only, or writable again, for every connection: new sessions
// take the setting and the open ones are ended (the service replaces them). An empty answer on
// success.
QString setReadOnly(const ServiceProcess& service, bool readOnly) {
    const QString name = service.databaseUrl().section('/', 3).section('?', 0, 0);
    QString error;
    const bool done =
        service.execSql("ALTER DATABASE " + name +
                            (readOnly ? QString(" SET default_transaction_read_only = on")
                                      : QString(" RESET default_transaction_read_only")),
                        &error, true) &&
        service.execSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'", &error,
                        true);
    return done ? QString() : error;
}

} // namespace

class TestServiceShared : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void codeStartedOnOneIsCollectedOnTheOtherOnce();
    void tokensAndPasswordsHoldOnEveryInstance();
    void failedLoginsOnOneSlowTheOther();
    void killedInstanceLosesNothing();
    void healthCheckFollowsTheStore();
    void parallelUserAddsOnANewStore();
    void healthCheckReportsAStoreThatCannotWrite();
    void startsReadOnlyWhenTheStoreTakesNoWrites();
    void startsReadOnlyOnAFullFileSystem();
    void refusesToStartWithoutAUsableStore_data();
    void refusesToStartWithoutAUsableStore();
};

void TestServiceShared::codeStartedOnOneIsCollectedOnTheOtherOnce() {
    TwoInstances service;
    QVERIFY(service.first.addUser("alice", "alice's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));

    const auto start = ServiceClient(service.first.url()).startTelegramLogin();
    QVERIFY2(start.ok(), qPrintable(why(start)));
    const QString authId = start.value().authId;
    const auto waiting = ServiceClient(service.second.url()).checkTelegramLogin(authId);
    QVERIFY2(waiting.ok(), qPrintable(why(waiting)));
    QCOMPARE(waiting.value().status, QString("pending"));

    QCOMPARE(service.second.cli({"confirm", start.value().code, "--user", "alice"}).exitCode, 0);
    const auto confirmed = ServiceClient(service.second.url()).checkTelegramLogin(authId);
    QVERIFY2(confirmed.ok(), qPrintable(why(confirmed)));
    QCOMPARE(confirmed.value().status, QString("confirmed"));
    QCOMPARE(confirmed.value().username, QString("alice"));
    // Handed out once: neither instance gives it again.
    for (const ServiceProcess* instance : {&service.first, &service.second}) {
        const auto again = ServiceClient(instance->url()).checkTelegramLogin(authId);
        QVERIFY2(again.ok(), qPrintable(why(again)));
        QCOMPARE(again.value().status, QString("expired"));
    }
    const auto who = ServiceClient(service.first.url()).withToken(confirmed.value().token).account();
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, QString("alice"));
}

void TestServiceShared::tokensAndPasswordsHoldOnEveryInstance() {
    TwoInstances service;
    QVERIFY(service.first.addUser("bob", "bob's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));

    const auto login = lectaro::client::ServiceClient(service.first.url()).login("bob", "bob's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    const auto who = ServiceClient(service.second.url()).withToken(login.value().token).account();
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, QString("bob"));
    QVERIFY(ServiceClient(service.second.url()).withToken(login.value().token).rateSession(5).ok());
    QVERIFY(ServiceClient(service.first.url()).withToken(login.value().token).rateSession(2).ok());
    const CliRun ratings = service.first.cli({"ratings"});
    QCOMPARE(ratings.exitCode, 0);
    QCOMPARE(ratings.out.count(" bob 5\n"), 1);
    QCOMPARE(ratings.out.count(" bob 2\n"), 1);

    // A new password signs bob out everywhere.
    QCOMPARE(service.second.cli({"user", "passwd", "bob"}, "bob's new password\n").exitCode, 0);
    QCOMPARE(why(ServiceClient(service.first.url()).withToken(login.value().token).account()),
             QString("Invalid or expired token"));
    QCOMPARE(why(ServiceClient(service.second.url()).withToken(login.value().token).account()),
             QString("Invalid or expired token"));
    QVERIFY(lectaro::client::ServiceClient(service.second.url()).login("bob", "bob's new password").ok());
}

void TestServiceShared::failedLoginsOnOneSlowTheOther() {
    const ConfigFile config(R"({"max_failed_logins_per_name": 3, "max_failed_logins_per_address": 6})");
    TwoInstances service({"--config", config.path()});
    QVERIFY(service.first.addUser("carol", "carol's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));
    const std::string guess = R"({"username": "carol", "password": "guess"})";
    const std::string right = R"({"username": "carol", "password": "carol's password"})";

    QCOMPARE(statusOf(request(service.first.url(), "POST", "/login", guess)), 401);
    QCOMPARE(statusOf(request(service.second.url(), "POST", "/login", guess)), 401);
    QCOMPARE(statusOf(request(service.first.url(), "POST", "/login", guess)), 401);
    // The fourth guess waits, whichever instance it reaches; so does the right password.
    for (const ServiceProcess* instance : {&service.second, &service.first}) {
        const auto refused = request(instance->url(), "POST", "/login", right);
        QCOMPARE(statusOf(refused), 429);
        QVERIFY(std::atoi(refused->get_header_value("Retry-After").c_str()) > 0);
    }
    QCOMPARE(service.first.cli({"user", "unlock", "carol"}).exitCode, 0);
    QCOMPARE(statusOf(request(service.second.url(), "POST", "/login", right)), 200);
}

void TestServiceShared::killedInstanceLosesNothing() {
    TwoInstances service;
    QVERIFY(service.first.addUser("dave", "dave's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));
    const auto login = lectaro::client::ServiceClient(service.second.url()).login("dave", "dave's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    const QString token = login.value().token;

    // Clients sign in and rate on the first instance without pause until it is killed.
    std::atomic<bool> done{false};
    std::atomic<int> rated{0};
    std::mutex tokensMutex;
    QStringList issued;
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            while (!done) {
                if (i % 2 == 0) {
                    const auto reply = request(service.first.url(), "POST", "/rate_session?rating=4", "{}", token);
                    if (statusOf(reply) == 200)
                        ++rated;
                    continue;
                }
                const auto reply = request(service.first.url(), "POST", "/login",
                                           R"({"username": "dave", "password": "dave's password"})");
                if (statusOf(reply) != 200)
                    continue;
                const auto json = Json::parse(QByteArray::fromStdString(reply->body));
                std::lock_guard lock(tokensMutex);
                issued << (json ? (*json)[u"token"].toString() : QString());
            }
        });
    }
    auto progress = [&] {
        std::lock_guard lock(tokensMutex);
        return rated >= 20 && issued.size() >= 3;
    };
    QTRY_VERIFY_WITH_TIMEOUT(progress(), 60000);
    QCOMPARE(service.first.stop(SIGKILL), -1);
    done = true;
    for (std::thread& client : clients)
        client.join();

    // Everything the killed instance acknowledged is there for the other one; an answer lost
    // on the way may have been stored too, so there can be more.
    const CliRun ratings = service.second.cli({"ratings"});
    QCOMPARE(ratings.exitCode, 0);
    QVERIFY2(ratings.out.count(" dave 4\n") >= rated, ratings.out.constData());
    for (const QString& session : std::as_const(issued)) {
        const auto who = ServiceClient(service.second.url()).withToken(session).account();
        QVERIFY2(who.ok(), qPrintable(session + ": " + why(who)));
    }
    QVERIFY(ServiceClient(service.second.url()).withToken(token).rateSession(3).ok());
    QCOMPARE(statusOf(request(service.second.url(), "GET", "/healthz")), 200);
}

void TestServiceShared::healthCheckFollowsTheStore() {
    ServiceProcess service;
    QVERIFY(service.addUser("erin", "erin's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::client::ServiceClient(service.url()).login("erin", "erin's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    const auto healthy = request(service.url(), "GET", "/healthz");
    QCOMPARE(statusOf(healthy), 200);
    QCOMPARE(QByteArray::fromStdString(healthy->body), QByteArray(R"({"status": "ok"})"));
    QVERIFY(service.waitForOutput("GET /healthz 200 "));
    if (!ServiceProcess::usesPostgres())
        return;

    // The database goes away under the running instance, then comes back.
    const QString name = service.databaseUrl().section('/', 3).section('?', 0, 0);
    QString error;
    QVERIFY2(service.execSql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false", &error, true), qPrintable(error));
    QVERIFY2(service.execSql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'",
                             &error, true),
             qPrintable(error));
    const auto down = request(service.url(), "GET", "/healthz");
    QCOMPARE(statusOf(down), 503);
    QVERIFY(down->body.find("The database cannot be reached") != std::string::npos);
    // A session is not ended by an outage: the app is told to try again, not to sign in again.
    QCOMPARE(why(ServiceClient(service.url()).withToken(login.value().token).account()),
             QString("The database cannot be reached; try again shortly"));
    QVERIFY2(service.execSql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true", &error, true), qPrintable(error));
    QCOMPARE(statusOf(request(service.url(), "GET", "/healthz")), 200);
    QVERIFY(ServiceClient(service.url()).withToken(login.value().token).account().ok());
}

void TestServiceShared::parallelUserAddsOnANewStore() {
    // Nothing exists yet: the first of the processes creates the store, and all of them (and the
    // service started in their midst) migrate it, at the same moment. A clash takes two of them
    // inside the same fraction of a millisecond, so the round is played on several new stores.
    constexpr int kRounds = 5;
    constexpr int kUsers = 60;
    for (int round = 0; round < kRounds; ++round) {
        ServiceProcess service;
        QVERIFY(!QFile::exists(service.dataDir()));
        // Each run waits behind a lock the test holds, after leaving a mark that it does; all are
        // let go at once, so that their starts overlap as closely as processes can.
        QTemporaryDir gateDir;
        const QString gate = gateDir.filePath("gate");
        QFile gateFile(gate);
        QVERIFY(gateFile.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(gateFile.handle(), LOCK_EX), 0);
        const QString script = QStringLiteral(R"(: > "$1.$$"; flock -s "$1" true; shift; exec "$@")");
        std::vector<CliRun> runs(kUsers);
        std::vector<std::thread> adders;
        for (int i = 0; i < kUsers; ++i) {
            adders.emplace_back([&, i] {
                runs[i] = lectaro::test::runProcess("sh",
                                                    {"-c", script, "sh", gate, ServiceProcess::binary(), "--data",
                                                     service.dataDir(), "user", "add", QString("user%1").arg(i)},
                                                    service.environment(),
                                                    QByteArray("password ") + QByteArray::number(i) + "\n", 60000);
            });
        }
        auto waiting = [&] { return QDir(gateDir.path()).entryList({"gate.*"}, QDir::Files).size(); };
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), kUsers, 30000);
        QCOMPARE(::flock(gateFile.handle(), LOCK_UN), 0);
        const bool started = service.start();
        for (std::thread& adder : adders)
            adder.join();
        QVERIFY2(started, qPrintable(service.failure()));

        QStringList expected;
        for (int i = 0; i < kUsers; ++i) {
            QVERIFY2(runs[i].exitCode == 0,
                     qPrintable(QString("round %1, user%2: %3").arg(round).arg(i).arg(QString::fromUtf8(runs[i].err))));
            expected << QString("user%1").arg(i);
        }
        expected.sort();
        const CliRun list = service.cli({"user", "list"});
        QCOMPARE(list.exitCode, 0);
        QCOMPARE(QString::fromUtf8(list.out).split('\n', Qt::SkipEmptyParts), expected);
        QCOMPARE(statusOf(request(service.url(), "GET", "/healthz")), 200);
        QCOMPARE(statusOf(request(service.url(), "POST", "/login", loginBody("user59", "password 59"))), 200);
        QCOMPARE(service.stop(SIGTERM), 0);
    }
}

void TestServiceShared::healthCheckReportsAStoreThatCannotWrite() {
    ServiceProcess service;
    QVERIFY(service.addUser("frank", "frank's password"));
    if (!ServiceProcess::usesPostgres())
        service.setChildSetup(fileSizeLimit(256 * 1024));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::client::ServiceClient(service.url()).login("frank", "frank's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    const QString token = login.value().token;

    if (ServiceProcess::usesPostgres()) {
        const QString error = setReadOnly(service, true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        // Ratings until the file cannot grow: the disk is full for it.
        int stored = 0;
        while (stored < 1000 && ServiceClient(service.url()).withToken(token).rateSession(3).ok())
            ++stored;
        QVERIFY2(stored < 1000, "the file never filled up");
    }
    // The first request after the database ended the sessions may find it gone for a moment.
    QTRY_VERIFY_WITH_TIMEOUT(!cannotWrite(service).isEmpty(), 10000);
    const QString problem = cannotWrite(service);
    QVERIFY2(expectedProblems().contains(problem), qPrintable(problem));
    const auto refused = request(service.url(), "POST", "/login", loginBody("frank", "frank's password"));
    QCOMPARE(statusOf(refused), 503);
    QCOMPARE(detailOf(refused),
             "Cannot sign in while the database cannot be written (" + problem + "); try again later");
    QVERIFY(refused->has_header("Retry-After"));
    const auto rated = request(service.url(), "POST", "/rate_session?rating=4", "{}", token);
    QCOMPARE(statusOf(rated), 503);
    // What needs no write is still served.
    QVERIFY2(ServiceClient(service.url()).withToken(token).account().ok(),
             qPrintable(why(ServiceClient(service.url()).withToken(token).account())));

    // Room again: the same process writes.
    if (ServiceProcess::usesPostgres()) {
        const QString error = setReadOnly(service, false);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        QVERIFY(setFileSizeLimit(service, RLIM_INFINITY));
    }
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(request(service.url(), "GET", "/healthz")), 200, 10000);
    QCOMPARE(statusOf(request(service.url(), "POST", "/login", loginBody("frank", "frank's password"))), 200);
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceShared::startsReadOnlyWhenTheStoreTakesNoWrites() {
    ServiceProcess before;
    QVERIFY(before.addUser("grace", "grace's password"));
    QVERIFY2(before.start(), qPrintable(before.failure()));
    const auto login = lectaro::client::ServiceClient(before.url()).login("grace", "grace's password");
    QVERIFY2(login.ok(), qPrintable(why(login)));
    QCOMPARE(before.stop(SIGTERM), 0);

    // The store's files exist, but nothing can be written: with SQLite not even the 32 KB index
    // SQLite shares beside the file, as on a full disk.
    ServiceProcess service;
    service.shareStoreWith(before);
    if (ServiceProcess::usesPostgres()) {
        const QString error = setReadOnly(service, true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        service.setChildSetup(fileSizeLimit(8 * 1024));
    }
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const QString problem = cannotWrite(service);
    QVERIFY2(expectedProblems().contains(problem), qPrintable(problem));
    const QByteArray line = "the database cannot be written (" + problem.toUtf8() +
                            "): serving read-only, sign-ins answer 503 until it can be written again, then "
                            "writing resumes without a restart";
    QVERIFY2(service.waitForOutput(line), service.output().constData());
    QTRY_VERIFY2_WITH_TIMEOUT(service.errorOutput().contains("lectaro-service: " + line + "\n"),
                              service.errorOutput().constData(), 10000);

    // The session from before is served; a new sign-in, by password or code, is refused for now.
    const QString token = login.value().token;
    QVERIFY2(ServiceClient(service.url()).withToken(token).account().ok(),
             qPrintable(why(ServiceClient(service.url()).withToken(token).account())));
    const auto refused = request(service.url(), "POST", "/login", loginBody("grace", "grace's password"));
    QCOMPARE(statusOf(refused), 503);
    QCOMPARE(detailOf(refused),
             "Cannot sign in while the database cannot be written (" + problem + "); try again later");
    const auto code = request(service.url(), "POST", "/tg-auth/start", "{}");
    QCOMPARE(statusOf(code), 503);
    QVERIFY2(detailOf(code).startsWith("Cannot start a sign-in while the database cannot be written"),
             qPrintable(detailOf(code)));

    // Room again: the same process writes, with no restart.
    if (ServiceProcess::usesPostgres()) {
        const QString error = setReadOnly(service, false);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    } else {
        QVERIFY(setFileSizeLimit(service, RLIM_INFINITY));
    }
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(request(service.url(), "GET", "/healthz")), 200, 10000);
    QCOMPARE(statusOf(request(service.url(), "POST", "/login", loginBody("grace", "grace's password"))), 200);
    QVERIFY(ServiceClient(service.url()).withToken(token).rateSession(5).ok());
    QCOMPARE(service.stop(SIGTERM), 0);
}

void TestServiceShared::startsReadOnlyOnAFullFileSystem() {
    if (ServiceProcess::usesPostgres())
        QSKIP("the database server's disk is its own, not one this test can fill");
    if (::geteuid() != 0)
        QSKIP("mounting a small file system to fill needs root");
    // A file system of 1 MB of its own, filled up once the store is on it.
    QTemporaryDir root;
    const QByteArray mountPoint = root.filePath("disk").toLocal8Bit();
    QVERIFY(QDir().mkdir(root.filePath("disk")));
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0)
        QSKIP(qPrintable(QString("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(std::strerror(errno))));
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};
    const QString data = root.filePath("disk/data");
    // The later --data wins over the one ServiceProcess gives.
    ServiceProcess onDisk({"--data", data});
    const auto env = onDisk.environment();
    auto cli = [&](const QStringList& args, const QByteArray& input = {}) {
        return lectaro::test::runProcess(ServiceProcess::binary(), QStringList{"--data", data} + args, env, input);
    };
    QCOMPARE(cli({"user", "add", "heidi"}, "heidi's password\n").exitCode, 0);
    const QString filler = root.filePath("disk/filler");
    {
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    CliRun run = cli({"user", "add", "ivan"}, "ivan's password\n");
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err, QByteArray("lectaro-service: cannot store user ivan: the disk is full\n"));
    run = cli({"user", "list"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("heidi\n"));

    QVERIFY2(onDisk.start(), qPrintable(onDisk.failure()));
    QTRY_VERIFY2_WITH_TIMEOUT(
        onDisk.errorOutput().contains("lectaro-service: the database cannot be written (the disk is full): serving "
                                      "read-only, sign-ins answer 503 until it can be written again, then writing "
                                      "resumes without a restart\n"),
        onDisk.errorOutput().constData(), 10000);
    const auto refused = request(onDisk.url(), "POST", "/login", loginBody("heidi", "heidi's password"));
    QCOMPARE(statusOf(refused), 503);
    QCOMPARE(detailOf(refused),
             QString("Cannot sign in while the database cannot be written (the disk is full); try again later"));

    QVERIFY(QFile::remove(filler));
    QTRY_COMPARE_WITH_TIMEOUT(statusOf(request(onDisk.url(), "GET", "/healthz")), 200, 10000);
    QCOMPARE(statusOf(request(onDisk.url(), "POST", "/login", loginBody("heidi", "heidi's password"))), 200);
    QCOMPARE(onDisk.stop(SIGTERM), 0);
}

void TestServiceShared::refusesToStartWithoutAUsableStore_data() {
    QTest::addColumn<bool>("newerSchema");
    QTest::addColumn<QString>("databaseUrl"); // in LECTARO_DATABASE_URL
    QTest::addColumn<QByteArray>("config");   // service.json, when not empty
    QTest::addColumn<QString>("message");
    QTest::newRow("unreachable database")
        << false << "postgresql://lectaro:s3cret-pw@127.0.0.1:1/lectaro" << QByteArray()
        << "cannot reach the database postgresql://lectaro:***@127.0.0.1:1/lectaro: ";
    QTest::newRow("password as a parameter")
        << false << "postgresql://127.0.0.1:1/lectaro?user=lectaro&password=s3cret-pw" << QByteArray()
        << "cannot reach the database postgresql://127.0.0.1:1/lectaro?user=lectaro&password=***: ";
    QTest::newRow("unreachable database in service.json")
        << false << QString() << QByteArray(R"({"database": "postgres://lectaro:s3cret-pw@127.0.0.1:1/lectaro"})")
        << "cannot reach the database postgres://lectaro:***@127.0.0.1:1/lectaro: ";
    QTest::newRow("@ in the password") << false << "postgresql://lectaro:pw@s3cret-pw@127.0.0.1:1/lectaro"
                                       << QByteArray()
                                       << "cannot reach the database postgresql://lectaro:***@127.0.0.1:1/lectaro: ";
    QTest::newRow("malformed host") << false << "postgresql://lectaro:s3cret-pw@[::1:1/lectaro" << QByteArray()
                                    << "cannot reach the database postgresql://lectaro:***@[::1:1/lectaro: ";
    QTest::newRow("not a PostgreSQL URL") << false << "mysql://lectaro:s3cret-pw@127.0.0.1/lectaro" << QByteArray()
                                          << "LECTARO_DATABASE_URL must be a PostgreSQL URL";
    QTest::newRow("not a PostgreSQL URL in service.json")
        << false << QString() << QByteArray(R"({"database": "lectaro.db"})") << "\"database\" must be a PostgreSQL URL";
    QTest::newRow("schema from a newer program")
        << true << QString() << QByteArray() << "newer than this lectaro-service";
}

void TestServiceShared::refusesToStartWithoutAUsableStore() {
    QFETCH(bool, newerSchema);
    QFETCH(QString, databaseUrl);
    QFETCH(QByteArray, config);
    QFETCH(QString, message);
    QMap<QString, QString> env;
    QStringList args;
    const ConfigFile file(config);
    if (!config.isEmpty()) {
        args = QStringList{"--config", file.path()};
        env.insert("LECTARO_DATABASE_URL", QString()); // the file's setting, not the test server's
    }
    if (!databaseUrl.isEmpty())
        env.insert("LECTARO_DATABASE_URL", databaseUrl);
    ServiceProcess service({}, env);
    if (newerSchema) {
        QCOMPARE(service.cli({"user", "list"}).exitCode, 0);
        QString error;
        const QString sql = ServiceProcess::usesPostgres() ? QString("UPDATE lectaro_schema SET version = version + 1")
                                                           : "PRAGMA user_version = 99";
        QVERIFY2(service.execSql(sql, &error), qPrintable(error));
    }
    for (const QStringList& command : {QStringList{"user", "list"}, QStringList{}}) {
        const CliRun run = service.cli(args + command);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        QVERIFY2(!run.err.contains("s3cret-pw"), run.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestServiceShared)
#include "test_service_shared.moc"
