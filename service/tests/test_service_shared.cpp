#include "ServiceProcess.h"

#include "core/service/Endpoints.h"
#include "core/util/Json.h"

#include <httplib.h>

#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace lectaro::service;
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

} // namespace

class TestServiceShared : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void codeStartedOnOneIsCollectedOnTheOtherOnce();
    void tokensAndPasswordsHoldOnEveryInstance();
    void failedLoginsOnOneSlowTheOther();
    void killedInstanceLosesNothing();
    void healthCheckFollowsTheStore();
    void refusesToStartWithoutAUsableStore_data();
    void refusesToStartWithoutAUsableStore();
};

void TestServiceShared::codeStartedOnOneIsCollectedOnTheOtherOnce() {
    TwoInstances service;
    QVERIFY(service.first.addUser("alice", "alice's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));

    const auto start = tgAuthStart(service.first.url());
    QVERIFY2(start.ok(), qPrintable(why(start)));
    const QString authId = start.value().authId;
    const auto waiting = tgAuthCheck(authId, service.second.url());
    QVERIFY2(waiting.ok(), qPrintable(why(waiting)));
    QCOMPARE(waiting.value().status, QString("pending"));

    QCOMPARE(service.second.cli({"confirm", start.value().code, "--user", "alice"}).exitCode, 0);
    const auto confirmed = tgAuthCheck(authId, service.second.url());
    QVERIFY2(confirmed.ok(), qPrintable(why(confirmed)));
    QCOMPARE(confirmed.value().status, QString("confirmed"));
    QCOMPARE(confirmed.value().username, QString("alice"));
    // Handed out once: neither instance gives it again.
    for (const ServiceProcess* instance : {&service.first, &service.second}) {
        const auto again = tgAuthCheck(authId, instance->url());
        QVERIFY2(again.ok(), qPrintable(why(again)));
        QCOMPARE(again.value().status, QString("expired"));
    }
    const auto who = me(confirmed.value().token, service.first.url());
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, QString("alice"));
}

void TestServiceShared::tokensAndPasswordsHoldOnEveryInstance() {
    TwoInstances service;
    QVERIFY(service.first.addUser("bob", "bob's password"));
    QVERIFY2(service.start(), qPrintable(service.first.failure() + service.second.failure()));

    const auto login = lectaro::service::login("bob", "bob's password", service.first.url());
    QVERIFY2(login.ok(), qPrintable(why(login)));
    const auto who = me(login.value().token, service.second.url());
    QVERIFY2(who.ok(), qPrintable(why(who)));
    QCOMPARE(who.value().username, QString("bob"));
    QVERIFY(rateSession(login.value().token, 5, service.second.url()).ok());
    QVERIFY(rateSession(login.value().token, 2, service.first.url()).ok());
    const CliRun ratings = service.first.cli({"ratings"});
    QCOMPARE(ratings.exitCode, 0);
    QCOMPARE(ratings.out.count(" bob 5\n"), 1);
    QCOMPARE(ratings.out.count(" bob 2\n"), 1);

    // A new password signs bob out everywhere.
    QCOMPARE(service.second.cli({"user", "passwd", "bob"}, "bob's new password\n").exitCode, 0);
    QCOMPARE(why(me(login.value().token, service.first.url())), QString("Invalid or expired token"));
    QCOMPARE(why(me(login.value().token, service.second.url())), QString("Invalid or expired token"));
    QVERIFY(lectaro::service::login("bob", "bob's new password", service.second.url()).ok());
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
    const auto login = lectaro::service::login("dave", "dave's password", service.second.url());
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
        const auto who = me(session, service.second.url());
        QVERIFY2(who.ok(), qPrintable(session + ": " + why(who)));
    }
    QVERIFY(rateSession(token, 3, service.second.url()).ok());
    QCOMPARE(statusOf(request(service.second.url(), "GET", "/healthz")), 200);
}

void TestServiceShared::healthCheckFollowsTheStore() {
    ServiceProcess service;
    QVERIFY(service.addUser("erin", "erin's password"));
    QVERIFY2(service.start(), qPrintable(service.failure()));
    const auto login = lectaro::service::login("erin", "erin's password", service.url());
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
    QCOMPARE(why(me(login.value().token, service.url())), QString("The database cannot be reached; try again shortly"));
    QVERIFY2(service.execSql("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true", &error, true), qPrintable(error));
    QCOMPARE(statusOf(request(service.url(), "GET", "/healthz")), 200);
    QVERIFY(me(login.value().token, service.url()).ok());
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
