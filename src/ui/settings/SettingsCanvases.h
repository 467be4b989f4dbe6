#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

// The painted pieces of the settings window: the two sliders, the colour palette with its preview,
// and the corner resize grip.
namespace lectaro::ui {

// A 220 x 20 track with an accent fill up to the knob and a round knob of radius 7. Presses and
// drags report the pointer's x; the window turns it into a value and sets the knob again.
class SliderCanvas : public QWidget {
    Q_OBJECT
public:
    SliderCanvas(QWidget* parent, std::function<void(int x)> onPointer);
    // The knob's fraction of the track; drawn clamped to the track, so a value out of range still
    // draws inside the canvas.
    void setFraction(double fraction);
    int knobX() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::function<void(int)> m_onPointer;
    double m_fraction = 0.0;
};

// The 220 x 50 colour palette: presses and drags report the pointer position.
class PaletteCanvas : public QWidget {
    Q_OBJECT
public:
    PaletteCanvas(QWidget* parent, std::function<void(QPoint)> onPointer);
    // The palette picture, computed pixel by pixel on first use and shared by every settings window
    // of the process (later calls return it whatever their arguments).
    static const QImage& paletteImage(int width, int height, int grayWidth);
    // Whether the shared picture has been built (tests).
    static bool paletteImageBuilt();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::function<void(QPoint)> m_onPointer;
};

// The 26 x 50 preview of the chosen text colour.
class ColorPreview : public QWidget {
    Q_OBJECT
public:
    explicit ColorPreview(QWidget* parent);
    void setColor(const QString& color);
    QString color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_color;
};

// The 16 x 16 grip in a window's bottom-right corner: six small squares; reports presses and
// drags in screen coordinates.
class DotGrip : public QWidget {
    Q_OBJECT
public:
    explicit DotGrip(QWidget* parent);

Q_SIGNALS:
    void pressed(QPoint globalPos);
    void dragged(QPoint globalPos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};

} // namespace lectaro::ui
