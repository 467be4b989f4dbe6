#pragma once

class QAbstractScrollArea;

namespace lectaro::ui {

// A thin dark vertical scroll bar (BG track, INK_600 handle, no arrows) on a scrolling widget, the
// same wherever the program shows one; the horizontal one gets the same look.
void applyThemedScrollBars(QAbstractScrollArea* area);

} // namespace lectaro::ui
