#pragma once

#include <QImage>

namespace lectaro::ui {

// Images can be loaded, scaled and drawn (Qt Gui is always there), so the tray may be offered.
inline constexpr bool HAS_TRAY = true;

// The tray icon's 64 x 64 image: the first of icon_blue.png, icon.png and icon.ico found in the
// resource directory, scaled; when none exists, or the one found does not decode, a drawn dark disc
// with a blue ring on a transparent square.
QImage createTrayIconImage();

} // namespace lectaro::ui
