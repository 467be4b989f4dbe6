#pragma once

#include "ui/theme/HoverWidget.h"
#include "ui/theme/Pressable.h"

#include <QColor>

#include <functional>

namespace lectaro::ui {

// One of the header's 18 x 18 dots (close, minimise, settings): a circle with a glyph that is
// drawn in the circle's own dim colour, so it shows only when the pointer lights the dot up. Enter
// and Space press it when it has the keyboard focus; screen readers see a button named for its action.
class HeaderDot : public HoverWidget, public Pressable {
    Q_OBJECT
public:
    enum class Kind { Close, Minimize, Gear };

    HeaderDot(Kind kind, std::function<void()> action, QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    QColor fillColor() const;
    QColor glyphColor() const;

    void press() override;
    QString accessibleText() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Kind m_kind;
    std::function<void()> m_action;
};

} // namespace lectaro::ui
