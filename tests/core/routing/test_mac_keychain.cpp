// The macOS keychain store, running the shipped code against the simulated Security framework.
#include "SimMac.h"

#include "platform/mac/KeychainStore.h"

#include <QtTest>

using namespace lectaro;
using platform::mac::KeychainStore;

// Runs the keychain store's write, read and remove against a simulated keychain that is reset
// before each test. The first two tests use a working keychain and check what the store returns,
// in one case also the items held by the simulator. The failure test first stores a secret with
// everything working, then takes the framework away or makes one call fail, and compares each
// operation with its data row.
class TestMacKeychain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { SimMac::reset(); }
    // The stores are locals of the tests and are gone by now, so a count above zero means that
    // some call left an object unreleased.
    void cleanup() { QCOMPARE(simfw::liveObjects(), 0); }

    void writeReadReplaceRemove() {
        KeychainStore store;
        QCOMPARE(store.read("session"), std::nullopt);
        QVERIFY(store.write("session", QString::fromUtf8("tök€n-1")));
        QCOMPARE(store.read("session"), std::optional<QString>(QString::fromUtf8("tök€n-1")));
        // A second write replaces the item instead of failing on the duplicate.
        QVERIFY(store.write("session", "token-2"));
        QCOMPARE(store.read("session"), std::optional<QString>("token-2"));
        const auto items = simfw::keychainItems();
        QCOMPARE(items.size(), 1u);
        QCOMPARE(items.begin()->first, (std::pair<std::string, std::string>{"Lectaro", "session"}));
        QVERIFY(store.remove("session"));
        QCOMPARE(store.read("session"), std::nullopt);
        // Removing an item that no longer exists counts as success.
        QVERIFY(store.remove("session"));
    }

    void accountsAndServicesAreSeparate() {
        KeychainStore ours;
        KeychainStore other(QStringLiteral("Other"));
        QVERIFY(ours.write("a", "1"));
        QVERIFY(ours.write("b", "2"));
        QCOMPARE(other.read("a"), std::nullopt);
        QCOMPARE(ours.read("b"), std::optional<QString>("2"));
        // An empty secret is still an item: it reads back as empty text, not as nullopt.
        QVERIFY(ours.write("a", ""));
        QCOMPARE(ours.read("a"), std::optional<QString>(""));
    }

    // A missing framework or a refusing keychain never throws: no secret, store unusable.
    void failuresReadAsUnusable_data() {
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("writes");
        QTest::addColumn<bool>("removes");
        QTest::newRow("no framework") << "/nonexistent/Security.framework/Security"
                                      << "" << false << false;
        // Only the lookup fails here. Writing and removing still succeed because neither depends
        // on reading the item first.
        QTest::newRow("keychain locked") << SIM_FRAMEWORKS << "SecItemCopyMatching" << true << true;
        QTest::newRow("add refused") << SIM_FRAMEWORKS << "SecItemAdd" << false << true;
        QTest::newRow("update refused") << SIM_FRAMEWORKS << "SecItemUpdate" << false << true;
        QTest::newRow("delete refused") << SIM_FRAMEWORKS << "SecItemDelete" << true << false;
    }

    void failuresReadAsUnusable() {
        QFETCH(QString, security);
        QFETCH(QString, failing);
        QFETCH(bool, writes);
        QFETCH(bool, removes);
        KeychainStore store;
        QVERIFY(store.write("session", "secret"));
        SimMac::useFrameworks(QStringLiteral(SIM_FRAMEWORKS), QStringLiteral(SIM_FRAMEWORKS), security);
        if (!failing.isEmpty())
            simfw::failCall(failing.toStdString(), -25308);
        // A refused add, update or delete leaves lookups working, so the old secret would still be
        // read; only the other rows expect nullopt.
        if (failing != QLatin1String("SecItemAdd") && failing != QLatin1String("SecItemUpdate") &&
            failing != QLatin1String("SecItemDelete"))
            QCOMPARE(store.read("session"), std::nullopt);
        // Replacing the existing item: add (duplicate), then update.
        QCOMPARE(store.write("session", "new"), writes);
        QCOMPARE(store.remove("session"), removes);
    }
};

QTEST_APPLESS_MAIN(TestMacKeychain)
#include "test_mac_keychain.moc"
