#pragma once

#include <QString>
#include <QStringList>

#include <array>

namespace lectaro::config {

// Platform branches are chosen at build time; these mirror them for code that must ask.
#if defined(Q_OS_WIN) || defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
inline constexpr bool IS_MACOS = false;
#elif defined(__APPLE__) || defined(LECTARO_MACOS_SIM) // the macOS-sim build behaves as macOS
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MACOS = true;
#else
inline constexpr bool IS_WINDOWS = false;
inline constexpr bool IS_MACOS = false;
#endif

inline constexpr const char* APP_NAME = "Lectaro";
inline constexpr const char* APP_VERSION = "1.3.2";
// Name of the per-user data folder.
inline constexpr const char* DATA_FOLDER_NAME = "Orvanta";

inline constexpr int SILENCE_THRESHOLD = 500; // RMS of 16-bit samples
inline constexpr int CHUNK_SECONDS = 10;      // longest utterance chunk
inline constexpr double LONG_PAUSE = 2.0;     // seconds of quiet that end a question
inline constexpr int TARGET_SAMPLE_RATE = 16000;

// The model names sent with each request (the service maps them onto what it runs).
inline constexpr const char* ANSWER_MODEL = "llama-3.3-70b-versatile";
inline constexpr const char* TRANSCRIPTION_MODEL = "whisper-large-v3-turbo";
inline constexpr const char* DEFAULT_TRANSCRIPTION_LANGUAGE = "en";

struct LanguageOption {
    const char* label; // UTF-8; two blanks between the name and the upper-case code
    const char* code;
};

inline constexpr std::array<LanguageOption, 8> LANGUAGE_OPTIONS{{
    {"English  EN", "en"},
    {"\u0420\u0443\u0441\u0441\u043a\u0438\u0439  RU", "ru"},
    {"\u0423\u043a\u0440\u0430\u0457\u043d\u0441\u044c\u043a\u0430  UA", "uk"},
    {"Deutsch  DE", "de"},
    {"Fran\u00e7ais  FR", "fr"},
    {"Espa\u00f1ol  ES", "es"},
    {"Polski  PL", "pl"},
    {"\u4e2d\u6587  ZH", "zh"},
}};

// The transcription hint sent with every request of that language; "" for a code without one.
QString transcriptionHint(const QString& languageCode);

// Font families of every window. On Linux, families that the set-up installs.
QString fontFamily();
QString monoFamily();

// Settings whose values are build-time defaults that a key of the same name in config.json
// overrides (documented in the README). AUTH_SERVER never ends with a slash.
QString authServer();
QString supportUrl();
QString driverDownloadUrl();
QString homebrewInstallUrl();

} // namespace lectaro::config
