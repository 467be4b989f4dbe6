#pragma once

#include "core/config/ConfigStore.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace lectaro::config {

// The one way the running program changes config.json. Each change is a merge of only its own keys
// through the store's locked update, made at once on the calling thread, so the file always ends
// with the change made last and no change carries an older copy of anyone else's keys. The font
// size set with the wheel is the exception: it is written once the wheel has been still for
// kWheelQuietMs (or at flush()), one write for a turn of the wheel rather than one per step; any
// other change writes it first, so the order still holds.
class SettingsWriter : public QObject {
    Q_OBJECT
public:
    static constexpr int kWheelQuietMs = 500;

    explicit SettingsWriter(QObject* parent = nullptr);
    ~SettingsWriter() override; // writes a font size still waiting

    // Merges `keys` into config.json (their values overwrite, every other key stays).
    void merge(const JsonObject& keys);
    // The settings keys whose values in `now` differ from `before`; nothing is written when none do.
    void saveSettings(const Settings& now, const Settings& before);
    // The chat shown and the preset it brings, in one write.
    void saveChatChoice(const QString& chatId, const QString& presetId, const QString& customPrompt);
    void saveLastChat(const QString& chatId);
    void saveLanguage(const QString& code);
    void savePinnedLanguages(const QStringList& codes);
    void saveWindowGeometry(const QString& geometry);
    void markOnboardingShown();

    // The wheel's font size, written once the wheel is still.
    void saveFontSizeLater(int size);
    bool fontSizePending() const { return m_pendingFontSize.has_value(); }
    // Writes what is waiting now (the close, a test).
    void flush();

private:
    QTimer m_wheelQuiet;
    std::optional<int> m_pendingFontSize;
};

} // namespace lectaro::config
