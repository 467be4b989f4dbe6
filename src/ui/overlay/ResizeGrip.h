#pragma once

#include <QWidget>

#include <functional>

namespace lectaro::ui {

// The bottom-right corner grip: three grey diagonal lines and the diagonal resize cursor. It
// reports presses and drags in screen coordinates; the window decides what they do.
class ResizeGrip : public QWidget {
    Q_OBJECT
public:
    explicit ResizeGrip(QWidget* parent = nullptr);

Q_SIGNALS:
    void pressed(QPoint globalPos);
    void dragged(QPoint globalPos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

} // namespace lectaro::ui
