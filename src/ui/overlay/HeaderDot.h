#pragma once

#include "ui/theme/HoverWidget.h"

#include <QColor>

#include <functional>

namespace lectaro::ui {

// One of the header's 18 x 18 dots (close, minimise, settings): a circle with a glyph that is
// drawn in the circle's own dim colour, so it shows only when the pointer lights the dot up.
class HeaderDot : public HoverWidget {
    Q_OBJECT
public:
    enum class Kind { Close, Minimize, Gear };

    HeaderDot(Kind kind, std::function<void()> action, QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    QColor fillColor() const;
    QColor glyphColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    Kind m_kind;
    std::function<void()> m_action;
};

} // namespace lectaro::ui
