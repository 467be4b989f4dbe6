/*
 * Writes changed settings into config.json, at once for most keys and after a quiet spell for the
 * font size. The immediate savers go through merge, which first writes a waiting size, so changes
 * reach the file in the order they were made. The timer and the waiting size have no lock, so
 * calls belong on the object's own thread.
 */
#include "core/config/SettingsWriter.h"

namespace lectaro::config {

SettingsWriter::SettingsWriter(QObject* parent) : QObject(parent) {
    m_wheelQuiet.setSingleShot(true);
    m_wheelQuiet.setInterval(kWheelQuietMs);
    connect(&m_wheelQuiet, &QTimer::timeout, this, &SettingsWriter::flush);
}

SettingsWriter::~SettingsWriter() {
    flush();
}

void SettingsWriter::merge(const JsonObject& keys) {
    flush(); // a font size still waiting was set before this change
    // An empty mapping would still rewrite the whole file.
    if (!keys.isEmpty())
        config::saveSettings(keys);
}

void SettingsWriter::saveSettings(const Settings& now, const Settings& before) {
    // Turning library_retrieval back on is written as true here; toJson would omit it and leave
    // the old false in the file.
    merge(now.changedFrom(before));
}

void SettingsWriter::saveChatChoice(const QString& chatId, const QString& presetId, const QString& customPrompt) {
    merge(JsonObject{{QStringLiteral("preset_id"), presetId},
                     {QStringLiteral("custom_prompt"), customPrompt},
                     {QStringLiteral("last_chat_session_id"), chatId}});
}

void SettingsWriter::saveLastChat(const QString& chatId) {
    merge(JsonObject{{QStringLiteral("last_chat_session_id"), chatId}});
}

void SettingsWriter::saveLanguage(const QString& code) {
    merge(JsonObject{{QStringLiteral("language"), code}});
}

void SettingsWriter::savePinnedLanguages(const QStringList& codes) {
    merge(JsonObject{{QStringLiteral("pinned_languages"), Json(codes)}});
}

void SettingsWriter::saveWindowGeometry(const QString& geometry) {
    merge(JsonObject{{QStringLiteral("window_geometry"), geometry}});
}

void SettingsWriter::markOnboardingShown() {
    merge(JsonObject{{QStringLiteral("onboarding_shown"), true}});
}

void SettingsWriter::saveFontSizeLater(int size) {
    m_pendingFontSize = size;
    // Each call restarts the wait, so quick steps 11, 12, 13 cause one write, of 13.
    m_wheelQuiet.start();
}

void SettingsWriter::flush() {
    m_wheelQuiet.stop();
    // The exchange empties the pending size, so a second flush writes nothing.
    if (const std::optional<int> size = std::exchange(m_pendingFontSize, std::nullopt))
        config::saveSettings(JsonObject{{QStringLiteral("font_size"), *size}});
}

} // namespace lectaro::config
