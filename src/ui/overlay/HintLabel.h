#pragma once

#include <QLabel>

namespace lectaro::ui {

// The toolbar's hotkey hint: gives way to the buttons when the row is narrow, ending in "…"
// rather than being cut in the middle of a key name. text() keeps the whole hint.
class HintLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace lectaro::ui
