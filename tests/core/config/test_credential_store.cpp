#include "core/config/ConfigStore.h"
#include "platform/PlatformFactory.h"
#include "support/KeyringSession.h"
#include "support/TempDataDir.h"

#include <QFile>
#include <QTest>

#include <thread>
#include <vector>

using namespace lectaro;
using test::KeyringSession;
using test::TempDataDir;
using util::JsonObject;

namespace {

const QString kService = QStringLiteral("Lectaro");
const QString kAccount = QStringLiteral("session");

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// The session token against a real Secret Service (a throwaway gnome-keyring, see with-keyring.sh).
class TestCredentialStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void tokenRoundTrip();
    void legacyTokenMovesToTheStoreOnce();
    void noStoreInstalled();
    void workerThreadsShareTheStore();
    void secretServiceUnreachable();
};

void TestCredentialStore::init() {
    // Every test but one needs the throwaway keyring; that one needs no session bus at all. Run by
    // hand outside both set-ups, they skip, so the user's own keyring is never written to.
    const bool unreachableCase = QByteArrayView(QTest::currentTestFunction()) == "secretServiceUnreachable";
    if (unreachableCase) {
        if (qEnvironmentVariable("LECTARO_TEST_NO_SECRET_SERVICE") != "1")
            QSKIP("runs as test_credential_store_unreachable, without a session bus");
    } else {
        if (!KeyringSession::isActive())
            QSKIP("needs the throwaway keyring: run through tests/support/with-keyring.sh (ctest does)");
        QVERIFY(KeyringSession::clear(kService, kAccount));
    }
    config::setCredentialStore(platform::createCredentialStore());
}

void TestCredentialStore::cleanup() {
    config::setCredentialStore(nullptr);
}

void TestCredentialStore::tokenRoundTrip() {
    TempDataDir temp;
    QCOMPARE(config::loadAuthToken(), "");

    const QString token = QStringLiteral("eyJ0.Токен.") + QString::fromUcs4(U"\U0001F511");
    config::saveAuthToken(token);
    QCOMPARE(config::loadAuthToken(), token);
    QCOMPARE(KeyringSession::lookup(kService, kAccount), token); // a real keyring entry
    QVERIFY(!QFile::exists(temp.filePath("config.json")));       // and nothing in the settings file

    config::saveAuthToken("second");
    QCOMPARE(config::loadAuthToken(), "second");
    QCOMPARE(KeyringSession::countEntries(kService), 1); // replaced, not added

    // Entries written by other Secret Service clients under the same attributes are read too.
    QVERIFY(KeyringSession::store(kService, kAccount, "from-another-client"));
    QCOMPARE(config::loadAuthToken(), "from-another-client");

    config::clearAuthToken();
    QCOMPARE(config::loadAuthToken(), "");
    QCOMPARE(KeyringSession::lookup(kService, kAccount), std::nullopt);
    config::clearAuthToken(); // nothing left to remove: fine
}

void TestCredentialStore::legacyTokenMovesToTheStoreOnce() {
    TempDataDir temp;
    config::saveConfig(JsonObject{{"auth_username", "anna"}, {"auth_token", "legacy-token"}, {"language", "ru"}});

    QCOMPARE(config::loadAuthToken(), "legacy-token");
    QCOMPARE(readFile(temp.filePath("config.json")), R"({"auth_username": "anna", "language": "ru"})");
    QCOMPARE(KeyringSession::lookup(kService, kAccount), "legacy-token");
    config::resetConfigCache();
    QVERIFY(!config::loadConfig().contains(u"auth_token"));

    // From now on the store answers; the file is not consulted.
    QCOMPARE(config::loadAuthToken(), "legacy-token");
    config::saveAuthToken("fresh");
    QCOMPARE(config::loadAuthToken(), "fresh");
    QCOMPARE(readFile(temp.filePath("config.json")), R"({"auth_username": "anna", "language": "ru"})");
}

void TestCredentialStore::noStoreInstalled() {
    TempDataDir temp;
    config::setCredentialStore(nullptr);
    config::saveConfig(JsonObject{{"auth_token", "legacy-token"}});

    QCOMPARE(config::loadAuthToken(), "");
    config::saveAuthToken("never-stored");
    config::clearAuthToken();
    QCOMPARE(config::loadAuthToken(), "");
    QCOMPARE(KeyringSession::lookup(kService, kAccount), std::nullopt);
    QCOMPARE(readFile(temp.filePath("config.json")), R"({"auth_token": "legacy-token"})");
}

void TestCredentialStore::secretServiceUnreachable() {
    // Run with DBUS_SESSION_BUS_ADDRESS naming a bus that does not exist (ctest's
    // test_credential_store_unreachable): no keyring can be reached at all.
    TempDataDir temp;
    const auto store = platform::createCredentialStore();
    QCOMPARE(store->read(kAccount), std::nullopt);
    QVERIFY(!store->write(kAccount, "x"));
    QVERIFY(!store->remove(kAccount));

    // The old token stays in the file until a keyring can take it.
    config::saveConfig(JsonObject{{"auth_token", "legacy-token"}, {"language", "de"}});
    QCOMPARE(config::loadAuthToken(), "");
    config::saveAuthToken("lost");
    config::clearAuthToken();
    QCOMPARE(config::loadAuthToken(), "");
    QCOMPARE(readFile(temp.filePath("config.json")), R"({"auth_token": "legacy-token", "language": "de"})");
}

void TestCredentialStore::workerThreadsShareTheStore() {
    TempDataDir temp;
    // Sign-in workers store the token off the UI thread, with no event loop of their own.
    constexpr int kThreads = 4;
    std::vector<QString> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            config::saveAuthToken(QStringLiteral("token-%1").arg(t));
            config::saveAuthUsername(QStringLiteral("user-%1").arg(t));
            seen[t] = config::loadAuthToken();
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (const QString& token : seen)
        QVERIFY2(token.startsWith("token-"), qPrintable(token.isEmpty() ? QStringLiteral("(empty)") : token));
    const QString final = config::loadAuthToken();
    QVERIFY(final.startsWith("token-"));
    QCOMPARE(KeyringSession::lookup(kService, kAccount), final);
    QCOMPARE(KeyringSession::countEntries(kService), 1);
}

QTEST_APPLESS_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
