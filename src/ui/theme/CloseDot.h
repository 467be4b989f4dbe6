#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

#include "ui/theme/Palette.h"

namespace lectaro::ui {

// The red close dot of popup headers: a 20 x 20 canvas with a 12-pixel circle that lights up in the
// hover colour under the pointer; a left press runs the close action.
class CloseDot : public QWidget {
    Q_OBJECT
public:
    CloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background = HEADER_BG,
             const QString& hoverColor = DANGER);

    bool isHovered() const { return m_hovered; }
    QColor fillColor() const;
    QColor outlineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::function<void()> m_action;
    QColor m_background;
    QColor m_hover;
    bool m_hovered = false;
};

// Not yet placed in a layout.
CloseDot* makeCloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background = HEADER_BG,
                       const QString& hoverColor = DANGER);

} // namespace lectaro::ui
