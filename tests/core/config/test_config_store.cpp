/*
 * Checks how settings and other keys are kept in config.json: where the file lies, what reads give
 * when it is absent or damaged, and what a save may change. Reads go through a cache in the
 * process, so a test that edits the file directly calls resetConfigCache when the new content must
 * be seen after a successful read. Small scope guards change the environment, standard error or
 * the file-size limit and put them back on leaving. The failure tests make real writes fail, then
 * compare the file's bytes, the cache and the folder listing with the state before.
 */
#include "core/config/ConfigStore.h"
#include "core/config/Constants.h"
#include "core/storage/Sqlite.h"
#include "support/TempDataDir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lectaro;
using config::Settings;
using test::TempDataDir;
using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

// Writes behind the back of the config cache, as another program would. A failed check returns
// from this helper only: the test is marked as failed but its next statements still run.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The marker text keeps a missing file apart from one that exists but is empty, so a comparison
// shows which of the two happened.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Sets (or unsets, for a null value) an environment variable for one scope.
class EnvVar {
public:
    // Whether the variable existed is noted separately from its value, because an unset and an
    // empty variable both read as an empty array and must be restored differently.
    EnvVar(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        m_old = qgetenv(name);
        // The test is for null, not for empty: QByteArray() unsets the variable, while
        // QByteArray("") sets it to an empty string.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
        // The variable may decide where the data folder lies, so content cached from the previous
        // place must not be served for the new one.
        config::resetConfigCache();
    }
    ~EnvVar() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
        // The same holds on the way back: what was cached inside the scope belongs to the folder
        // of that scope.
        config::resetConfigCache();
    }

private:
    // Kept as a bare pointer and used again in the destructor, so the name must outlive the
    // object; string literals do.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Redirects standard error into a file for one scope and hands back what was written.
class StderrCapture {
public:
    // Works on the descriptor, so it catches output whether it comes through stdio or a direct
    // write. Text already buffered is flushed first, or it would end up in the capture file.
    StderrCapture() {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so it gives what was written up to the first call; later
    // output goes to the real standard error. The seek is needed because the redirected descriptor
    // shares its file position with m_file and has moved it to the end.
    QByteArray text() {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    // Runs from text() and again from the destructor; the -1 in m_saved makes the second run do
    // nothing instead of closing a descriptor twice.
    void restore() {
        if (m_saved < 0)
            return;
        // Flushed while the descriptor still points at the file, otherwise buffered text would
        // miss the capture and appear on the real standard error.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    // A duplicate of the original standard error, owned by this object, or -1 once it has been put
    // back.
    int m_saved = -1;
};

// Lowers the file-size limit for one scope, so that a write past it fails as on a full disk
// (for root as well). SIGXFSZ is ignored meanwhile so the failure comes back as an error.
class FileSizeLimit {
public:
    // The limit holds for every file the whole process writes, not just config.json, so keep the
    // scope short.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit goes down. The hard limit stays, because a process without
        // privileges could not raise it again in the destructor.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal handler returns, so there is no moment in which a
    // write could meet the low limit with SIGXFSZ active.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// Compared as text with dump(), so key names, their order, the spacing and the way numbers are
// written all count.
const QByteArray kDefaultSettingsJson =
    R"({"opacity": 0.82, "font_size": 10, "text_color": "#cccccc", "hotkey_cut": "ctrl+shift+x", )"
    R"("hotkey_pause": "ctrl+shift+p", "preset_id": "default", "custom_prompt": "", "collapse_examples": true})";

} // namespace

class TestConfigStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dataFolderLocation_data();
    void dataFolderLocation();
    void defaultsWithoutFile();
    void damagedFileReadsEmptyAndIsTriedAgain_data();
    void damagedFileReadsEmptyAndIsTriedAgain();
    void damagedFileIsReplacedByTheKeysWrittenSince();
    void unknownKeysSurviveEverySave();
    void saveSettingsChangesOnlyItsKeys();
    void fileIsWrittenByteForByte();
    void readersGetIndependentCopies();
    void readsAreServedFromTheCache();
    void wrongTypesFallBackToDefaults();
    void configStringFallsBack();
    void failedWriteKeepsOldContent_data();
    void failedWriteKeepsOldContent();
    void fullDiskNeverEmptiesTheFile_data();
    void fullDiskNeverEmptiesTheFile();
    void damagedFileIsKeptBeside_data();
    void damagedFileIsKeptBeside();
    void byteOrderMarkIsAccepted();
    void hugeNumbersAreNotZero();
    void opacityIsClampedWhenApplied_data();
    void opacityIsClampedWhenApplied();
    void filesAreForTheOwnerOnly();
    void concurrentWritersLoseNoKey();
    void dataFolderThatCannotBeCreated();
};

void TestConfigStore::dataFolderLocation_data() {
    QTest::addColumn<QByteArray>("xdg"); // relative to the temporary root; null: unset
    QTest::addColumn<QString>("expected");
    // None of a, b and cfg exists yet, so ensureDataDir has to create the whole chain and not just
    // the last folder.
    QTest::newRow("XDG_CONFIG_HOME with missing parents") << QByteArray("a/b/cfg") << "a/b/cfg/Orvanta";
    QTest::newRow("XDG_CONFIG_HOME unset") << QByteArray() << "home/.config/Orvanta";
    // An empty variable is treated like an unset one; taken literally it would give a path
    // starting at the root of the file system.
    QTest::newRow("XDG_CONFIG_HOME empty") << QByteArray("") << "home/.config/Orvanta";
}

void TestConfigStore::dataFolderLocation() {
    QFETCH(QByteArray, xdg);
    QFETCH(QString, expected);
    TempDataDir temp(TempDataDir::Start::Empty);
    const QString root = temp.root();
    // HOME is redirected for every row, so a wrong fallback cannot reach the real home folder of
    // whoever runs the tests.
    EnvVar home("HOME", (root + "/home").toUtf8());
    // Null and empty are passed through unchanged, since prefixing them with the root would turn
    // both into a real folder and lose the case under test.
    EnvVar configHome("XDG_CONFIG_HOME", xdg.isNull()    ? QByteArray()
                                         : xdg.isEmpty() ? QByteArray("")
                                                         : root.toUtf8() + '/' + xdg);

    QCOMPARE(config::dataDir(), root + '/' + expected);
    QCOMPARE(config::configPath(), root + '/' + expected + "/config.json");
    QCOMPARE(config::historyDbPath(), root + '/' + expected + "/history.db");
    // Asking for the paths must not create anything; this has to be checked before ensureDataDir
    // does so.
    QVERIFY(!QFileInfo::exists(config::dataDir()));
    QVERIFY(config::ensureDataDir());
    QVERIFY(QFileInfo(config::dataDir()).isDir());
    QVERIFY(config::ensureDataDir()); // an existing folder is fine
}

void TestConfigStore::defaultsWithoutFile() {
    TempDataDir temp;
    const Settings s = config::loadSettings();
    QCOMPARE(s.opacity, 0.82);
    QCOMPARE(s.fontSize, 10);
    QCOMPARE(s.textColor, "#cccccc");
    QCOMPARE(s.hotkeyCut, "ctrl+shift+x");
    QCOMPARE(s.hotkeyPause, "ctrl+shift+p");
    QCOMPARE(s.presetId, "default");
    QCOMPARE(s.customPrompt, "");
    QCOMPARE(s.collapseExamples, true);
    // The fields above could all be right while a key was renamed; comparing the serialised form
    // fixes the names used on disk too.
    QCOMPARE(Json(s.toJson()).dump(), kDefaultSettingsJson);

    QVERIFY(config::loadConfig().isEmpty());
    QCOMPARE(config::loadWindowGeometry(), "");
    QCOMPARE(config::loadLanguage(), "en");
    QCOMPARE(config::loadPinnedLanguages(), QStringList());
    QCOMPARE(config::loadAuthUsername(), "");
    QVERIFY(!QFileInfo::exists(temp.filePath("config.json"))); // reading never creates the file
}

// The array and the string are valid JSON but not an object at the top, and the last row is a
// valid object with text after it. All of them count as damaged as a whole, so the language in
// them is not picked out.
void TestConfigStore::damagedFileReadsEmptyAndIsTriedAgain_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("invalid JSON") << QByteArray("{language: ru}");
    QTest::newRow("cut short") << QByteArray(R"({"language": "ru", "opac)");
    QTest::newRow("empty file") << QByteArray("");
    QTest::newRow("array at the top") << QByteArray(R"([{"language": "ru"}])");
    QTest::newRow("string at the top") << QByteArray(R"("ru")");
    QTest::newRow("byte-order mark before garbage") << QByteArray("\xef\xbb\xbf{language: ru}");
    QTest::newRow("trailing garbage") << QByteArray(R"({"language": "ru"} x)");
}

void TestConfigStore::damagedFileReadsEmptyAndIsTriedAgain() {
    QFETCH(QByteArray, content);
    TempDataDir temp;
    writeFile(temp.filePath("config.json"), content);

    QVERIFY(config::loadConfig().isEmpty());
    QCOMPARE(config::loadSettings(), Settings{});
    QCOMPARE(config::loadLanguage(), "en");

    // Nothing was cached, so a repaired file is read on the next call.
    writeFile(temp.filePath("config.json"), R"({"language": "ru", "font_size": 14})");
    QCOMPARE(config::loadLanguage(), "ru");
    QCOMPARE(config::loadSettings().fontSize, 14);
}

// The text lacks its closing brace, so the whole file is refused and the window geometry is not
// salvaged, although it stands there complete. The saves then start from empty content, which is
// why language comes first in the new file.
void TestConfigStore::damagedFileIsReplacedByTheKeysWrittenSince() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"), R"({"language": "ru", "window_geometry": "1x1+0+0", )");
    QCOMPARE(config::loadWindowGeometry(), "");

    config::saveLanguage("de");
    config::savePinnedLanguages({"ru", "en"});
    QCOMPARE(readFile(temp.filePath("config.json")), R"({"language": "de", "pinned_languages": ["ru", "en"]})");
    QCOMPARE(config::loadWindowGeometry(), "");
}

void TestConfigStore::unknownKeysSurviveEverySave() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"),
              R"({"future_key": {"nested": [1, 2.5, null]}, "language": "en", "auth_username": "old"})");

    // The JsonObject form merges the keys it is given, so this adds font_size alone at the end.
    // The Settings form after it writes all eight settings: font_size goes from 12 to 10 in its
    // place and the other seven are appended.
    config::saveSettings(JsonObject{{"font_size", 12}});
    config::saveSettings(Settings{});
    config::saveLanguage("pl");
    config::savePinnedLanguages({"zh"});
    config::saveWindowGeometry("680x620+50+50");
    config::saveAuthUsername("anna");

    // Keys keep the place where they were first added; font_size came before the other settings.
    const QByteArray expected =
        R"({"future_key": {"nested": [1, 2.5, null]}, "language": "pl", "auth_username": "anna", "font_size": 10, )"
        R"("opacity": 0.82, "text_color": "#cccccc", "hotkey_cut": "ctrl+shift+x", "hotkey_pause": "ctrl+shift+p", )"
        R"("preset_id": "default", "custom_prompt": "", "collapse_examples": true, "pinned_languages": ["zh"], )"
        R"("window_geometry": "680x620+50+50"})";
    QCOMPARE(readFile(temp.filePath("config.json")), expected);
}

void TestConfigStore::saveSettingsChangesOnlyItsKeys() {
    TempDataDir temp;
    // Values that differ from the defaults, so that a save which filled in missing settings from
    // the defaults would be noticed.
    Settings custom;
    custom.textColor = "#ff8800";
    custom.customPrompt = "Be brief";
    custom.collapseExamples = false;
    config::saveLanguage("ru");
    config::saveSettings(custom);
    const QByteArray before = readFile(temp.filePath("config.json"));

    config::saveSettings(JsonObject{{"opacity", 0.5}, {"font_size", 12}});

    // The expectation is the earlier file with two values swapped, which proves that every other
    // byte, key order included, stayed as it was.
    QByteArray expected = before;
    expected.replace(R"("opacity": 0.82)", R"("opacity": 0.5)");
    expected.replace(R"("font_size": 10)", R"("font_size": 12)");
    QCOMPARE(readFile(temp.filePath("config.json")), expected);

    Settings after = custom;
    after.opacity = 0.5;
    after.fontSize = 12;
    QCOMPARE(config::loadSettings(), after);
    QCOMPARE(config::loadLanguage(), "ru");
}

void TestConfigStore::fileIsWrittenByteForByte() {
    TempDataDir temp;
    // Mixes Cyrillic, Chinese, an emoji, a line break and quotes. U+1F600 lies beyond 16 bits:
    // less 0x10000 it is 0xF600, whose upper ten bits give D83D and lower ten DE00, the pair
    // expected below.
    const QString prompt = QStringLiteral("Отвечай кратко: 中文 ") + QString::fromUcs4(U"\U0001F600") + "\n\"q\"";
    JsonObject content{{"window_geometry", "680x620+50+50"},
                       {"language", "ru"},
                       {"pinned_languages", Json(QStringList{"ru", "zh"})},
                       {"opacity", 0.82},
                       {"font_size", 10},
                       {"custom_prompt", prompt},
                       {"collapse_examples", true},
                       {"onboarding_shown", false}};
    config::saveConfig(content);

    // Every character outside ASCII as a \u escape, the one beyond the BMP as a surrogate pair.
    const QByteArray expected =
        "{\"window_geometry\": \"680x620+50+50\", \"language\": \"ru\", "
        "\"pinned_languages\": [\"ru\", \"zh\"], \"opacity\": 0.82, \"font_size\": 10, "
        "\"custom_prompt\": \"\\u041e\\u0442\\u0432\\u0435\\u0447\\u0430\\u0439 "
        "\\u043a\\u0440\\u0430\\u0442\\u043a\\u043e: \\u4e2d\\u6587 \\ud83d\\ude00\\n\\\"q\\\"\", "
        "\"collapse_examples\": true, \"onboarding_shown\": false}";
    const QByteArray bytes = readFile(temp.filePath("config.json"));
    QCOMPARE(bytes, expected);
    for (const char c : bytes)
        QVERIFY(static_cast<unsigned char>(c) < 0x80);

    config::resetConfigCache(); // read back from the disk
    QCOMPARE(config::loadConfig(), content);
    QCOMPARE(config::loadSettings().customPrompt, prompt);
    QCOMPARE(config::loadSettings().opacity, 0.82);
}

void TestConfigStore::readersGetIndependentCopies() {
    TempDataDir temp;
    // An array and an object inside the mapping, because a copy that shared its nested values
    // would pass with plain strings alone.
    JsonObject saved{{"pinned_languages", Json(QStringList{"ru", "en"})}, {"nested", Json(JsonObject{{"a", 1}})}};
    config::saveConfig(saved);
    saved.insert("language", "de"); // the caller's mapping is not the cache either
    const JsonObject original = config::loadConfig();
    // Two keys, not three: the language added to the saved mapping afterwards did not reach the
    // cache.
    QCOMPARE(original.size(), 2);

    // Changes the copy in every way at hand: inside the array, inside the nested object, by adding
    // a key and by removing one. None may show in the next read.
    JsonObject copy = config::loadConfig();
    copy["pinned_languages"].array().push_back("de");
    copy["nested"]["a"] = 2;
    copy.insert("language", "zh");
    copy.remove(u"nested");

    QCOMPARE(config::loadConfig(), original);
    QCOMPARE(config::loadPinnedLanguages(), QStringList({"ru", "en"}));
    // Still the default, so neither the "de" nor the "zh" put into callers' mappings has leaked.
    QCOMPARE(config::loadLanguage(), "en");
}

void TestConfigStore::readsAreServedFromTheCache() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"), R"({"language": "ru"})");
    // This first successful read fills the cache; the direct writes below go unseen until it is
    // reset.
    QCOMPARE(config::loadLanguage(), "ru");

    // Once read, the file is not consulted again ...
    writeFile(temp.filePath("config.json"), R"({"language": "fr"})");
    QCOMPARE(config::loadLanguage(), "ru");
    // ... and a write leaves the cache holding what was written.
    config::saveWindowGeometry("1x1+0+0");
    writeFile(temp.filePath("config.json"), R"({"language": "es"})");
    // The save merged into the cached "ru", not into the "fr" then on disk, so an edit made by
    // hand while the program runs is overwritten by the next save. The "es" written since is not
    // noticed either.
    QCOMPARE(config::loadConfig(), (JsonObject{{"language", "ru"}, {"window_geometry", "1x1+0+0"}}));

    config::resetConfigCache();
    QCOMPARE(config::loadLanguage(), "es");
}

// Each key is judged by itself: a wrong type gives that key's default while the file still counts
// as readable. Text such as "0.5" or "false" is not converted, and 12.5 is not rounded to a font
// size.
void TestConfigStore::wrongTypesFallBackToDefaults() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"),
              R"({"opacity": "0.5", "font_size": 12.5, "text_color": 5, "hotkey_cut": null, "hotkey_pause": ["x"], )"
              R"("preset_id": {}, "custom_prompt": false, "collapse_examples": "false", )"
              R"("language": 7, "pinned_languages": "ru", "window_geometry": [], "auth_username": 1})");
    QCOMPARE(config::loadSettings(), Settings{});
    QCOMPARE(config::loadLanguage(), "en");
    QCOMPARE(config::loadPinnedLanguages(), QStringList());
    QCOMPARE(config::loadWindowGeometry(), "");
    QCOMPARE(config::loadAuthUsername(), "");

    // Numbers are numbers whichever way they were written.
    writeFile(temp.filePath("config.json"),
              R"({"opacity": 1, "font_size": 12.0, "pinned_languages": ["ru", 5, "en"]})");
    // The previous content was valid and therefore cached, so without this the new file would not
    // be read.
    config::resetConfigCache();
    QCOMPARE(config::loadSettings().opacity, 1.0);
    QCOMPARE(config::loadSettings().fontSize, 12);
    // An entry that is not a string is skipped, here the 5, and the rest of the list is kept in
    // order.
    QCOMPARE(config::loadPinnedLanguages(), QStringList({"ru", "en"}));
}

void TestConfigStore::configStringFallsBack() {
    TempDataDir temp;
    QCOMPARE(config::configString("auth_server", "http://fallback"), "http://fallback");
    config::saveConfig(
        JsonObject{{"auth_server", ""}, {"support_url", 5}, {"driver_download_url", "https://d.example/"}});
    // An empty string counts as not set, and the number under support_url is not turned into text;
    // both give the caller's fallback.
    QCOMPARE(config::configString("auth_server", "http://fallback"), "http://fallback");
    QCOMPARE(config::configString("support_url", "https://s"), "https://s");
    QCOMPARE(config::driverDownloadUrl(), "https://d.example/");

    config::saveConfig(JsonObject{{"auth_server", "http://127.0.0.1:9000//"}});
    // Both trailing slashes are removed, so a path can be appended with a single one.
    QCOMPARE(config::authServer(), "http://127.0.0.1:9000");
}

void TestConfigStore::failedWriteKeepsOldContent_data() {
    QTest::addColumn<bool>("readOnlyFolder"); // else: the disk fills up during the write
    QTest::newRow("disk full during the write") << false;
    QTest::newRow("read-only data folder") << true;
}

void TestConfigStore::failedWriteKeepsOldContent() {
    QFETCH(bool, readOnlyFolder);
    if (readOnlyFolder && ::geteuid() == 0)
        QSKIP("root writes into read-only folders");
    TempDataDir temp;
    const JsonObject old{{"language", "ru"}, {"auth_username", "anna"}};
    config::saveConfig(old);
    const QByteArray oldBytes = readFile(temp.filePath("config.json"));

    // 64 KiB of prompt against a limit of 4096 bytes, so the write breaks off partway instead of
    // failing at once.
    Settings big;
    big.customPrompt = QString(64 * 1024, QLatin1Char('x'));
    {
        // Optional because only the full-disk row needs it; at the end of this block it is
        // destroyed and the limit is lifted before the checks.
        std::optional<FileSizeLimit> limit;
        if (readOnlyFolder)
            QFile::setPermissions(temp.dataDir(), QFile::ReadOwner | QFile::ExeOwner);
        else
            limit.emplace(4096);
        // Tries both ways of saving, the one that merges into existing content and the one that
        // replaces all of it.
        config::saveSettings(big);
        config::saveConfig(big.toJson());
        if (readOnlyFolder)
            QFile::setPermissions(temp.dataDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QCOMPARE(readFile(temp.filePath("config.json")), oldBytes);
    QCOMPARE(config::loadConfig(), old); // the cache kept its content
    QCOMPARE(QDir(temp.dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"}); // no leftovers
    // The comparison above was answered by the cache; after the reset the same content must come
    // from the file.
    config::resetConfigCache();
    QCOMPARE(config::loadConfig(), old);

    // Once there is room again, writing works as before.
    config::saveSettings(big);
    QCOMPARE(config::loadSettings().customPrompt, big.customPrompt);
    config::resetConfigCache();
    QCOMPARE(config::loadSettings().customPrompt, big.customPrompt);
    // The retried save was merged into the old content, so the language from before the failure is
    // still there.
    QCOMPARE(config::loadLanguage(), "ru");
}

void TestConfigStore::fullDiskNeverEmptiesTheFile_data() {
    QTest::addColumn<int>("limitBytes"); // the file-size limit of the writing process
    QTest::addColumn<int>("promptChars");
    // A small file stays in the writer's buffer until it is closed: that write fails last.
    QTest::newRow("nothing fits, small file") << 0 << 10;
    // The prompt alone is 200 bytes, so at most 40 bytes of the new file can be written. A writer
    // that worked in place would leave just that piece.
    QTest::newRow("part fits, small file") << 40 << 200;
    QTest::newRow("part fits, large file") << 4096 << 64 * 1024;
}

void TestConfigStore::fullDiskNeverEmptiesTheFile() {
    QFETCH(int, limitBytes);
    QFETCH(int, promptChars);
    TempDataDir temp;
    const JsonObject old{{"language", "ru"}, {"auth_server", "http://127.0.0.1:9000"}};
    config::saveConfig(old);
    const QByteArray oldBytes = readFile(temp.filePath("config.json"));

    // The write runs in a child process whose file-size limit makes it fail for real, as on a full
    // disk. The child reports whether its cache kept the old content (exit status 0).
    std::fflush(nullptr);
    // The child starts with a copy of the cache that saveConfig has just filled, and it saves to
    // the same path as the parent's file.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child must leave through _exit. By returning it would run the remaining tests a second
    // time and the destructors of things the parent is still using.
    if (child == 0) {
        // Set in the child alone, so the parent can go on writing files without the limit.
        FileSizeLimit limit(static_cast<rlim_t>(limitBytes));
        Settings settings;
        settings.customPrompt = QString(promptChars, QLatin1Char('p'));
        config::saveSettings(settings);
        ::_exit(config::loadConfig() == old ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, for instance SIGXFSZ, in which case the exit status would
    // mean nothing.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    QCOMPARE(readFile(temp.filePath("config.json")), oldBytes);
    QCOMPARE(QDir(temp.dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"}); // no leftovers
    // The parent's cache never saw the child's save, so it would give the old content whatever had
    // happened to the file.
    config::resetConfigCache();
    QCOMPARE(config::loadConfig(), old);
}

void TestConfigStore::damagedFileIsKeptBeside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("cut short") << QByteArray(R"({"auth_server": "http://10.0.0.5:8765", "opacity": 0.)");
    QTest::newRow("byte-order mark and a typo") << QByteArray("\xef\xbb\xbf{\"auth_server\": \"http://h\",}");
    // Put together from pieces because a QByteArray made from a C string stops at the first NUL,
    // which would drop the rest of the content.
    QTest::newRow("embedded NUL") << QByteArray(R"({"auth_server": "http://h)") + '\0' + R"(", "language": "ru"})";
    // NaN is no JSON number, so one such value makes the whole file count as damaged.
    QTest::newRow("NaN") << QByteArray(R"({"auth_server": "http://h", "opacity": NaN})");
    // The brackets balance, but 100000 levels are refused like any damage; a parser that recursed
    // into each of them could exhaust the stack.
    QTest::newRow("deep nesting") << QByteArray(R"({"auth_server": "http://h", "x": )") + QByteArray(100000, '[') +
                                         QByteArray(100000, ']') + "}";
}

void TestConfigStore::damagedFileIsKeptBeside() {
    QFETCH(QByteArray, content);
    TempDataDir temp;
    const QString path = temp.filePath("config.json");
    writeFile(path, content);
    // Reading still gives the defaults ...
    QCOMPARE(config::loadSettings(), Settings{});

    // ... but before the first save replaces the file, the damaged one is kept beside it.
    config::saveLanguage("de");
    // The first save has already put good content in place, so this one must not set aside another
    // copy; the count of one below checks that.
    config::saveSettings(JsonObject{{"font_size", 12}});
    QCOMPARE(readFile(path), R"({"language": "de", "font_size": 12})");
    const QStringList kept =
        QDir(temp.dataDir()).entryList({"config.json.damaged-*"}, QDir::Files | QDir::Hidden, QDir::Name);
    QCOMPARE(kept.size(), 1);
    // The first copy has just eight and six digits after its prefix, with nothing appended to tell
    // it apart from others.
    QVERIFY2(QRegularExpression("^config\\.json\\.damaged-\\d{8}-\\d{6}$").match(kept.first()).hasMatch(),
             qPrintable(kept.first()));
    QCOMPARE(readFile(temp.filePath(kept.first())), content);

    // A second damaged file in the same second gets a name of its own.
    writeFile(path, content);
    // The cache holds the content saved above; dropping it makes the next save look at the damaged
    // file again.
    config::resetConfigCache();
    config::saveLanguage("fr");
    QCOMPARE(QDir(temp.dataDir()).entryList({"config.json.damaged-*"}, QDir::Files | QDir::Hidden).size(), 2);
}

// The three bytes EF BB BF before a valid object are skipped when reading and not written back on
// the next save. The folder listing at the end shows that no damaged copy was set aside.
void TestConfigStore::byteOrderMarkIsAccepted() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"),
              "\xef\xbb\xbf{\"language\": \"ru\", \"auth_server\": \"http://10.0.0.5:8765\", \"font_size\": 14}");
    QCOMPARE(config::loadLanguage(), "ru");
    QCOMPARE(config::loadSettings().fontSize, 14);
    config::saveLanguage("de");
    const QByteArray expected = R"({"language": "de", "auth_server": "http://10.0.0.5:8765", "font_size": 14})";
    QCOMPARE(readFile(temp.filePath("config.json")), expected);
    QCOMPARE(QDir(temp.dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
}

// 1e999 is beyond the range of a double. It is read as infinity, which the clamp brings to 1.0,
// whereas a value read as zero would have ended at the lower bound of 0.3.
void TestConfigStore::hugeNumbersAreNotZero() {
    TempDataDir temp;
    writeFile(temp.filePath("config.json"), R"({"opacity": 1e999, "font_size": 1e999, "language": "ru"})");
    const Settings s = config::loadSettings();
    QVERIFY(std::isinf(s.opacity) && s.opacity > 0);
    // Infinity fits no integer, so the font size falls back while the opacity beside it is kept as
    // read.
    QCOMPARE(s.fontSize, 10); // not a font size: the default
    QCOMPARE(config::clampOpacity(s.opacity), 1.0);
    QCOMPARE(config::loadLanguage(), "ru"); // the file was read, not taken as damaged
}

void TestConfigStore::opacityIsClampedWhenApplied_data() {
    QTest::addColumn<double>("stored");
    QTest::addColumn<double>("applied");
    QTest::newRow("zero") << 0.0 << 0.3;
    QTest::newRow("negative") << -2.0 << 0.3;
    QTest::newRow("just below") << 0.29 << 0.3;
    QTest::newRow("lowest") << 0.3 << 0.3;
    QTest::newRow("inside") << 0.55 << 0.55;
    QTest::newRow("highest") << 1.0 << 1.0;
    QTest::newRow("above") << 7.0 << 1.0;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << 0.3;
    // NaN compares false with both bounds, so limiting it to 0.3 and 1.0 gives no useful answer;
    // it becomes the default 0.82 instead.
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.82;
}

void TestConfigStore::opacityIsClampedWhenApplied() {
    QFETCH(double, stored);
    QFETCH(double, applied);
    QCOMPARE(config::clampOpacity(stored), applied);
}

void TestConfigStore::filesAreForTheOwnerOnly() {
    TempDataDir temp(TempDataDir::Start::Empty);
    EnvVar configHome("XDG_CONFIG_HOME", temp.root().toUtf8());
    // Gives the permission bits with the set-id and sticky bits, or -1 when stat fails, so a file
    // that does not exist cannot match an expected mode.
    auto modeOf = [](const QString& path) {
        struct stat info {};
        return ::stat(path.toLocal8Bit().constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    const mode_t oldMask = ::umask(022); // the usual default, which gives 0755 folders and 0644 files

    // A new folder and new files.
    QVERIFY(config::ensureDataDir());
    QCOMPARE(modeOf(config::dataDir()), 0700);
    config::saveLanguage("ru");
    QCOMPARE(modeOf(config::configPath()), 0600);
    // SQLite may put off creating a new file until it is first used, so a table is made to be sure
    // there is a file whose mode can be read.
    QVERIFY(storage::SqliteConnection::open(config::historyDbPath(), 100).exec("CREATE TABLE t (x)"));
    QCOMPARE(modeOf(config::historyDbPath()), 0600);

    // Folder and files an earlier version left readable by others are narrowed at start.
    QVERIFY(::chmod(config::dataDir().toLocal8Bit().constData(), 0755) == 0);
    QVERIFY(::chmod(config::configPath().toLocal8Bit().constData(), 0644) == 0);
    QVERIFY(::chmod(config::historyDbPath().toLocal8Bit().constData(), 0664) == 0);
    // The same call that creates the folder also repairs one that exists, together with the
    // settings file and the database in it.
    QVERIFY(config::ensureDataDir());
    QCOMPARE(modeOf(config::dataDir()), 0700);
    QCOMPARE(modeOf(config::configPath()), 0600);
    QCOMPARE(modeOf(config::historyDbPath()), 0600);

    // Rewriting a file that was widened meanwhile narrows it again.
    QVERIFY(::chmod(config::configPath().toLocal8Bit().constData(), 0644) == 0);
    config::saveLanguage("de");
    QCOMPARE(modeOf(config::configPath()), 0600);
    ::umask(oldMask);
}

void TestConfigStore::concurrentWritersLoseNoKey() {
    TempDataDir temp;
    config::saveLanguage("ru");
    constexpr int kThreads = 6;
    constexpr int kWrites = 20;
    // Each writer owns one key; a read-modify-write that interleaved with another would drop it.
    std::vector<std::thread> threads;
    // Six threads save 20 times each to keys of their own, and loadConfig runs in between so that
    // reads overlap with the writes.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 1; i <= kWrites; ++i) {
                config::saveSettings(JsonObject{{QStringLiteral("writer_%1").arg(t), i}});
                (void)config::loadConfig();
            }
        });
    }
    // A seventh thread saves through another function. It passes only if all the save functions
    // exclude one another, not just calls of the same one.
    threads.emplace_back([] {
        for (int i = 1; i <= kWrites; ++i)
            config::savePinnedLanguages({"en", QString::number(i)});
    });
    for (auto& thread : threads)
        thread.join();

    // Without this the checks would see only the cache, and a key lost on disk would go unnoticed.
    config::resetConfigCache();
    const JsonObject content = config::loadConfig();
    // Six writer keys plus language and pinned_languages, eight in all.
    QCOMPARE(content.size(), kThreads + 2);
    QCOMPARE(content.value(u"language").toString(), "ru");
    // Each thread saves in ascending order, so the last value to remain is 20, here and for the
    // writer keys below.
    QCOMPARE(config::loadPinnedLanguages(), QStringList({"en", QString::number(kWrites)}));
    for (int t = 0; t < kThreads; ++t)
        QCOMPARE(content.value(QStringLiteral("writer_%1").arg(t)).toInt(), kWrites);
}

// An ordinary file stands where the parent folder should be, so creating the folder fails for root
// as well, which a read-only folder would not ensure.
void TestConfigStore::dataFolderThatCannotBeCreated() {
    TempDataDir temp(TempDataDir::Start::Empty);
    const QString blocker = temp.root() + "/not-a-folder";
    writeFile(blocker, "a file where the parent folder should be");
    EnvVar configHome("XDG_CONFIG_HOME", blocker.toUtf8());

    StderrCapture capture;
    const bool first = config::ensureDataDir();
    const bool second = config::ensureDataDir();
    // Read before the checks, so that standard error is back in place when a failing check reports
    // its message.
    const QByteArray said = capture.text();

    QVERIFY(!first);
    QVERIFY(!second);
    // Two failed calls but a single line break: the message is not repeated by the second call.
    QCOMPARE(said.count('\n'), 1); // said once, on one line
    QVERIFY2(said.contains("cannot create the data folder " + config::dataDir().toUtf8()), said.constData());

    // The program goes on with defaults; writes go nowhere and say nothing.
    QCOMPARE(config::loadSettings(), Settings{});
    config::saveLanguage("de");
    config::saveSettings(JsonObject{{"font_size", 14}});
    // A save that could not reach the disk leaves the cache alone too, so reads go on giving the
    // default and not the "de" just passed in.
    QCOMPARE(config::loadLanguage(), "en");
    QCOMPARE(config::loadSettings().fontSize, 10);
}

QTEST_APPLESS_MAIN(TestConfigStore)
#include "test_config_store.moc"
