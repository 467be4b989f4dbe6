#pragma once

#include "core/ports/CredentialStore.h"
#include "core/util/Json.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace lectaro::config {

using util::Json;
using util::JsonObject;

// The per-user data folder ("Orvanta" under the system's configuration folder).
QString dataDir();
// Creates the data folder with its parents. On failure the program goes on with defaults and
// one line goes to standard error (once per process). Returns whether the folder exists.
bool ensureDataDir();
QString configPath();    // dataDir() + "/config.json"
QString historyDbPath(); // dataDir() + "/history.db"

// Whole-file access with the process-wide cache. loadConfig hands out an independent copy;
// an unreadable or damaged file reads as an empty object (and is tried again next time).
// All accessors are safe from any thread: one lock guards the cache and every read-modify-write.
JsonObject loadConfig();
// Rewrites config.json atomically (temporary file, flush, rename); silent on failure.
void saveConfig(const JsonObject& config);
// Forgets the cache so the next read goes to the file (tests; a data folder switched at run time).
void resetConfigCache();

// Single keys: each writer reads the content, sets its key and writes the whole file, under the lock.
QString loadWindowGeometry(); // "" when unset
void saveWindowGeometry(const QString& geometry);
QString loadLanguage(); // "en" when unset
void saveLanguage(const QString& code);
QStringList loadPinnedLanguages();
void savePinnedLanguages(const QStringList& codes);
QString loadAuthUsername();
void saveAuthUsername(const QString& username);

// The settings keys with their defaults.
struct Settings {
    double opacity = 0.82;
    int fontSize = 10;
    QString textColor = QStringLiteral("#cccccc");
    QString hotkeyCut = QStringLiteral("ctrl+shift+x");
    QString hotkeyPause = QStringLiteral("ctrl+shift+p");
    QString presetId = QStringLiteral("default");
    QString customPrompt;
    bool collapseExamples = true;
    // Long context files are searched for the passages a question needs; off sends them cut as before.
    bool libraryRetrieval = true;

    // As a mapping with the file's key names, in the order above ("library_retrieval" only when off).
    JsonObject toJson() const;
    // The keys whose values differ from `before`, with their values here: what a change writes.
    JsonObject changedFrom(const Settings& before) const;
    // Reads each key of the mapping, keeping the default (or base's) field where a key is absent
    // or of the wrong type (a whole number such as 12.0 is a valid font size).
    static Settings fromJson(const JsonObject& object);
    static Settings fromJson(const JsonObject& object, const Settings& base);
    bool operator==(const Settings&) const = default;
};
Settings loadSettings();
// The opacity a window is given: 0.30 to 1.00, so a hand-edited or damaged value can never make
// the window invisible (NaN takes the default 0.82).
double clampOpacity(double opacity);
// Merges the mapping into the file's content (its keys overwrite, the others stay) and writes it.
void saveSettings(const JsonObject& partial);
void saveSettings(const Settings& settings);

// The session token lives in the platform's credential store, never in config.json. A token left
// under "auth_token" by older versions moves to the store on first read (and leaves the file only
// once the store holds it). The entry's account is "session"; the service name is the store's.
// Installed once at start (platform::createCredentialStore()); with none installed the store counts
// as unusable. The calls block (D-Bus, an unlock prompt): keep them off the capture thread.
void setCredentialStore(std::shared_ptr<ports::CredentialStore> store);
QString loadAuthToken();                  // "" when there is none or the store cannot be used
void saveAuthToken(const QString& token); // does nothing when the store cannot be used
void clearAuthToken();
// Whether a credential store is installed and answers (blocks like the calls above).
bool credentialStoreAnswers();

// A single string key of config.json; the fallback when absent, empty or not text (used for the
// overridable addresses).
QString configString(const QString& key, const QString& fallback);

} // namespace lectaro::config
