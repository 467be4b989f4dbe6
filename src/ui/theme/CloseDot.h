#pragma once

#include "ui/theme/HoverWidget.h"

#include <QColor>

#include <functional>

#include "ui/theme/Palette.h"
#include "ui/theme/Pressable.h"

namespace lectaro::ui {

// The red close dot of popup headers: a 20 x 20 canvas with a 12-pixel circle that lights up in the
// hover colour under the pointer; a left press runs the close action, as do Enter and Space with the
// keyboard focus. Screen readers see a button named "Close".
class CloseDot : public HoverWidget, public Pressable {
    Q_OBJECT
public:
    CloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background = HEADER_BG,
             const QString& hoverColor = DANGER);

    QColor fillColor() const;
    QColor outlineColor() const;

    void press() override;
    QString accessibleText() const override { return QStringLiteral("Close"); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_action;
    QColor m_background;
    QColor m_hover;
};

// Not yet placed in a layout.
CloseDot* makeCloseDot(QWidget* parent, std::function<void()> closeAction, const QString& background = HEADER_BG,
                       const QString& hoverColor = DANGER);

} // namespace lectaro::ui
