#pragma once

#include "core/config/ConfigStore.h"
#include "core/config/SettingsWriter.h"

#include <QString>

#include <optional>

// What the popups need of the window that opens them, each no more than it uses.
namespace lectaro::ui {

// The settings window's reach: the settings in force, the file they are kept in, and applying a
// saved mapping (looks, hotkeys, prompt) to the window.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    virtual config::SettingsWriter& settingsWriter() = 0;
    virtual const config::Settings& userSettings() const = 0;
    virtual void applySettings(const config::Settings& settings) = 0;
};

// Where the "Capture" popup hands what it captured.
class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    // `base64Png`: the window as a PNG, to go with the next questions; nothing when the capture
    // failed. `note`: the line naming the window, for the context.
    virtual void takeCapture(const std::optional<QString>& base64Png, const QString& note) = 0;
};

// The rating popup's request, which must outlive the popup.
class RatingHost {
public:
    virtual ~RatingHost() = default;
    // Sends the rating in the background; the program's end waits for it at most `waitMs`.
    virtual void sendRating(int stars, int waitMs) = 0;
};

} // namespace lectaro::ui
