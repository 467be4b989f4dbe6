#include "core/config/ConfigStore.h"
#include "core/config/SettingsWriter.h"
#include "support/TempDataDir.h"

#include <QFile>
#include <QTest>

using namespace lectaro;
using config::Settings;
using config::SettingsWriter;
using util::JsonObject;

namespace {

JsonObject onDisk() {
    config::resetConfigCache();
    return config::loadConfig();
}

} // namespace

// Every change to config.json after start-up: only its own keys, in the order made.
class TestSettingsWriter : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempDataDir> m_dir;

private Q_SLOTS:
    void init() { m_dir = std::make_unique<test::TempDataDir>(); }
    void cleanup() { m_dir.reset(); }

    void changedFromListsOnlyTheKeysThatDiffer() {
        Settings before;
        Settings now = before;
        QVERIFY(now.changedFrom(before).isEmpty());
        now.fontSize = 14;
        now.libraryRetrieval = false;
        const JsonObject changed = now.changedFrom(before);
        QCOMPARE(changed.keys(), (QStringList{QStringLiteral("font_size"), QStringLiteral("library_retrieval")}));
        QCOMPARE(changed.value(u"font_size").toInt(), 14);
        QCOMPARE(changed.value(u"library_retrieval").toBool(), false);
        // The retrieval switch reads like every other setting, and is on unless the file says off.
        QVERIFY(Settings::fromJson(JsonObject{}).libraryRetrieval);
        QVERIFY(!Settings::fromJson(JsonObject{{QStringLiteral("library_retrieval"), false}}).libraryRetrieval);
        QVERIFY(!Settings{}.toJson().contains(u"library_retrieval"));
    }

    // A change made from an older copy of the settings never writes back keys it did not change.
    void aChangeKeepsTheKeysOthersWroteMeanwhile() {
        SettingsWriter writer;
        const Settings opened = config::loadSettings();
        writer.saveChatChoice(QStringLiteral("chat-2"), QStringLiteral("law"), QString());
        Settings edited = opened;
        edited.opacity = 0.5;
        writer.saveSettings(edited, opened);
        const JsonObject stored = onDisk();
        QCOMPARE(stored.value(u"opacity").toDouble(), 0.5);
        QCOMPARE(stored.value(u"preset_id").toString(), QStringLiteral("law"));
        QCOMPARE(stored.value(u"last_chat_session_id").toString(), QStringLiteral("chat-2"));
        QVERIFY(!stored.contains(u"font_size"));
    }

    // The wheel's size waits for the wheel to stop; a change made after it goes after it.
    void wheelSizeIsWrittenOnceAndBeforeLaterChanges() {
        SettingsWriter writer;
        writer.saveFontSizeLater(11);
        writer.saveFontSizeLater(12);
        QVERIFY(writer.fontSizePending());
        QVERIFY(!onDisk().contains(u"font_size"));
        QTRY_VERIFY(!writer.fontSizePending());
        QCOMPARE(onDisk().value(u"font_size").toInt(), 12);

        writer.saveFontSizeLater(15);
        Settings before = config::loadSettings();
        Settings after = before;
        after.fontSize = 9; // the settings window, saved after the wheel
        writer.saveSettings(after, before);
        QVERIFY(!writer.fontSizePending());
        QCOMPARE(onDisk().value(u"font_size").toInt(), 9);

        // A size still waiting when the writer goes is written then.
        {
            SettingsWriter closing;
            closing.saveFontSizeLater(18);
        }
        QCOMPARE(onDisk().value(u"font_size").toInt(), 18);
    }
};

QTEST_GUILESS_MAIN(TestSettingsWriter)
#include "test_settings_writer.moc"
