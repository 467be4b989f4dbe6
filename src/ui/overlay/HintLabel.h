#pragma once

#include <QLabel>
#include <QStringList>

namespace lectaro::ui {

// The toolbar's hotkey hint: gives way to the buttons when the row is narrow. It shows the whole
// hint on one line where it fits, otherwise each hotkey on a line of its own (split at the "|"),
// without its caption ("cut", "pause") where the line is still too long, and only when even the
// key does not fit ends it in "…" rather than cutting a key name in half. text() keeps the whole
// hint.
class HintLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;
    // The lines drawn at the given width (the label's own when negative).
    QStringList shownLines(int width = -1) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lectaro::ui
