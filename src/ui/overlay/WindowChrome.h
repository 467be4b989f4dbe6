#pragma once

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QWidget;

namespace lectaro::ui {

class ResizeGrip;

// The frameless overlay's own frame: resize from every edge and corner (6-pixel zones the pointer
// finds anywhere on the window, over every widget inside), the grip in the bottom-right corner,
// moving by the header's own background, the one-shot return from the taskbar to the borderless,
// on-top window, and Control with the wheel anywhere in the window. An application-wide event
// filter; the window owns it.
class WindowChrome : public QObject {
public:
    static constexpr int kResizeEdge = 6;
    enum Edge : unsigned { North = 1, South = 2, East = 4, West = 8 };

    // `minimum`: the smallest size an edge or grip drag leaves (the window's minimum applies on top).
    WindowChrome(QWidget* window, QSize minimum);
    ~WindowChrome() override;

    // The header whose background moves the window.
    void setHeader(QWidget* header) { m_header = header; }
    // Control with the wheel over the window: `zoom` gets the step (positive: away from the user),
    // and the text areas' own Control-wheel zoom never runs.
    void onControlWheel(std::function<void(int delta)> zoom) { m_zoom = std::move(zoom); }
    // The window is shown (by any means: a second start brings it forward).
    void onShown(std::function<void()> shown) { m_shown = std::move(shown); }
    // The grip's drag keeps the top-left corner where it is.
    void attachGrip(ResizeGrip* grip);
    // Minimised to the taskbar with the system frame given back: the next restore takes it away again.
    void restoreBorderlessOnReturn() { m_restoreBorderless = true; }
    unsigned resizeDir() const { return m_resizeDir; }

    // The edges whose 6-pixel zone holds `pos` (window coordinates) in a window of `size`.
    static unsigned resizeDirection(QPoint pos, QSize size);
    static Qt::CursorShape edgeCursor(unsigned edges);
    // The geometry an edge or corner drag gives: `start` moved by `delta` on the edges of `edges`,
    // at least `minimum` in size, the opposite edge held where a west or north drag hits it.
    static QRect resizedGeometry(unsigned edges, const QRect& start, QPoint delta, QSize minimum);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool windowEvent(QEvent* event);
    bool headerEvent(QEvent* event);

    QWidget* m_window;
    QWidget* m_header = nullptr;
    QSize m_minimum;
    unsigned m_resizeDir = 0;
    QPoint m_resizeStart;
    QRect m_resizeStartGeometry;
    Qt::CursorShape m_edgeCursor = Qt::ArrowCursor;
    bool m_headerDragging = false;
    QPoint m_dragOffset;
    bool m_restoreBorderless = false;
    std::function<void(int)> m_zoom;
    std::function<void()> m_shown;
    QPoint m_gripStart;
    QSize m_gripSize;
};

} // namespace lectaro::ui
