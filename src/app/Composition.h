#pragma once

#include "ui/overlay/AssistantApp.h"

#include <QString>

namespace lectaro::app {

// The overlay's parts as the program runs them, made in this one place: every platform port the
// overlay and its session work through, and the session over the stored settings and data folder.
// `serviceBaseUrl` empty: the configured service address.
ui::OverlayParts overlayParts(const QString& token, const QString& serviceBaseUrl = {});

} // namespace lectaro::app
