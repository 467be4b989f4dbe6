/*
 * Supplies values that depend on the language, the platform or the user's configuration. Hints
 * come from a fixed table, font names are chosen at compile time, and addresses are looked up
 * through configString on each call, with a build-time macro as the fallback.
 */
#include "core/config/Constants.h"

#include "core/config/ConfigStore.h"

namespace lectaro::config {

QString transcriptionHint(const QString& languageCode) {
    static const struct {
        const char* code;
        // Non-ASCII text, so it is decoded as UTF-8 below; the codes are plain ASCII and compare
        // as Latin-1.
        const char* hint;
    } prompts[] = {
        {"en", "Transcription of a conversation, lecture, or presentation."},
        {"ru", "Транскрипция разговора, лекции или презентации. На русском языке."},
        {"uk", "Транскрипція розмови, лекції або презентації. Українською мовою."},
        {"de", "Transkription eines Gesprächs, einer Vorlesung oder Präsentation."},
        {"fr", "Transcription d'une conversation, conférence ou présentation."},
        {"es", "Transcripción de una conversación, conferencia o presentación."},
        {"pl", "Transkrypcja rozmowy, wykładu lub prezentacji."},
        {"zh", "对话、讲座或演示的转录。"},
    };
    // The match is exact and case-sensitive: "en" finds its hint, "EN" or "en-US" gets the empty
    // string.
    for (const auto& p : prompts)
        if (languageCode == QLatin1String(p.code))
            return QString::fromUtf8(p.hint);
    return {};
}

QString fontFamily() {
    if constexpr (IS_WINDOWS)
        return QStringLiteral("Segoe UI");
    else if constexpr (IS_MACOS)
        return QStringLiteral("Helvetica Neue");
    else
        return QStringLiteral("DejaVu Sans");
}

QString monoFamily() {
    if constexpr (IS_WINDOWS)
        return QStringLiteral("Consolas");
    else if constexpr (IS_MACOS)
        return QStringLiteral("Menlo");
    else
        return QStringLiteral("DejaVu Sans Mono");
}

namespace {
QString withoutTrailingSlash(QString text) {
    // Removes every trailing slash, so "host//" becomes "host"; text of slashes alone ends up
    // empty.
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}
} // namespace

QString authServer() {
    // Trimming follows the lookup, so it covers both an override and the default; an override of
    // "/" therefore yields "", not the default.
    return withoutTrailingSlash(configString(QStringLiteral("auth_server"), QStringLiteral(LECTARO_AUTH_SERVER)));
}
QString supportUrl() {
    return configString(QStringLiteral("support_url"), QStringLiteral(LECTARO_SUPPORT_URL));
}
QString driverDownloadUrl() {
    return configString(QStringLiteral("driver_download_url"), QStringLiteral(LECTARO_DRIVER_DOWNLOAD_URL));
}
QString homebrewInstallUrl() {
    return configString(QStringLiteral("homebrew_install_url"), QStringLiteral(LECTARO_HOMEBREW_INSTALL_URL));
}

} // namespace lectaro::config
