#pragma once

#include <QString>

namespace lectaro::app {

// The title of the start-up warning box.
QString warningBoxTitle();

// Whether a message box would reach the user: a widget application on a platform that shows
// windows on a screen (not "offscreen" or "minimal").
bool canShowDialogs();

// Shows the modal warning box over a hidden top-level window of its own, which is destroyed
// afterwards. Returns false when the box could not be shown.
bool showWarningBox(const QString& warning);

// The fallback: one line "Lectaro: <warning>" on standard error.
void printWarningLine(const QString& warning);

} // namespace lectaro::app
