#include "ui/overlay/WindowChrome.h"

#include "ui/overlay/ResizeGrip.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace lectaro::ui {

WindowChrome::WindowChrome(QWidget* window, QSize minimum) : QObject(window), m_window(window), m_minimum(minimum) {
    // The filter sees the pointer on the window itself, so every widget inside is covered, tracked or not.
    qApp->installEventFilter(this);
}

WindowChrome::~WindowChrome() {
    if (qApp)
        qApp->removeEventFilter(this);
}

void WindowChrome::attachGrip(ResizeGrip* grip) {
    connect(grip, &ResizeGrip::pressed, this, [this](QPoint global) {
        m_gripStart = global;
        m_gripSize = m_window->size();
    });
    connect(grip, &ResizeGrip::dragged, this, [this](QPoint global) {
        const QPoint d = global - m_gripStart;
        m_window->resize(std::max(m_minimum.width(), m_gripSize.width() + d.x()),
                         std::max(m_minimum.height(), m_gripSize.height() + d.y()));
    });
}

unsigned WindowChrome::resizeDirection(QPoint pos, QSize size) {
    unsigned edges = 0;
    if (pos.y() >= size.height() - kResizeEdge)
        edges |= South;
    if (pos.x() >= size.width() - kResizeEdge)
        edges |= East;
    if (pos.y() < kResizeEdge)
        edges |= North;
    if (pos.x() < kResizeEdge)
        edges |= West;
    return edges;
}

Qt::CursorShape WindowChrome::edgeCursor(unsigned edges) {
    switch (edges) {
    case South:
    case North:
        return Qt::SizeVerCursor; // bottom_side, top_side
    case East:
    case West:
        return Qt::SizeHorCursor; // right_side, left_side
    case South | East:
    case North | West:
        return Qt::SizeFDiagCursor; // bottom_right_corner, top_left_corner
    case North | East:
    case South | West:
        return Qt::SizeBDiagCursor; // top_right_corner, bottom_left_corner
    default:
        return Qt::ArrowCursor;
    }
}

QRect WindowChrome::resizedGeometry(unsigned edges, const QRect& start, QPoint delta, QSize minimum) {
    int w = start.width();
    int h = start.height();
    int x = start.x();
    int y = start.y();
    if (edges & East)
        w += delta.x();
    if (edges & South)
        h += delta.y();
    if (edges & West) {
        w -= delta.x();
        x += delta.x();
    }
    if (edges & North) {
        h -= delta.y();
        y += delta.y();
    }
    w = std::max(w, minimum.width());
    h = std::max(h, minimum.height());
    // Held at the minimum, a west or north drag leaves the opposite edge where it was.
    if (edges & West)
        x = start.x() + start.width() - w;
    if (edges & North)
        y = start.y() + start.height() - h;
    return QRect(x, y, w, h);
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Wheel && m_zoom) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (!widget || widget->window() != m_window || !(wheel->modifiers() & Qt::ControlModifier))
            return false;
        m_zoom(wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x());
        return true;
    }
    if (watched == m_window && type == QEvent::Show && m_shown)
        m_shown();
    if (watched == m_window && type == QEvent::WindowStateChange && m_restoreBorderless && !m_window->isMinimized()) {
        // Back from the taskbar: borderless and on top again, once.
        m_restoreBorderless = false;
        QTimer::singleShot(0, m_window, [window = m_window] {
            window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            window->showNormal();
            window->raise();
            window->activateWindow();
        });
        return false;
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::Leave)
        return false;
    if (QWindow* window = m_window->windowHandle(); window && watched == window)
        return windowEvent(event);
    if (m_header && watched == m_header)
        return headerEvent(event);
    return false;
}

bool WindowChrome::windowEvent(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Leave) {
        if (!m_resizeDir && m_edgeCursor != Qt::ArrowCursor) {
            m_edgeCursor = Qt::ArrowCursor;
            m_window->unsetCursor();
        }
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint global = mouse->globalPosition().toPoint();
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        const unsigned dir = resizeDirection(mouse->position().toPoint(), m_window->size());
        if (!dir)
            return false;
        m_resizeDir = dir;
        m_resizeStart = global;
        m_resizeStartGeometry = m_window->geometry();
        return true; // the zone resizes; the header under it does not move the window
    }
    if (type == QEvent::MouseMove) {
        if (m_resizeDir && (mouse->buttons() & Qt::LeftButton)) {
            const QSize minimum(std::max(m_minimum.width(), m_window->minimumWidth()),
                                std::max(m_minimum.height(), m_window->minimumHeight()));
            m_window->setGeometry(resizedGeometry(m_resizeDir, m_resizeStartGeometry, global - m_resizeStart, minimum));
            return true;
        }
        if (!mouse->buttons()) {
            const Qt::CursorShape shape = edgeCursor(resizeDirection(mouse->position().toPoint(), m_window->size()));
            if (shape != m_edgeCursor) {
                m_edgeCursor = shape;
                if (shape == Qt::ArrowCursor)
                    m_window->unsetCursor();
                else
                    m_window->setCursor(shape);
            }
        }
        return false;
    }
    if (type == QEvent::MouseButtonRelease && m_resizeDir && mouse->button() == Qt::LeftButton) {
        m_resizeDir = 0;
        return true;
    }
    return false;
}

bool WindowChrome::headerEvent(QEvent* event) {
    // Moving by the header: only on its own background, not on its labels and dots.
    const QEvent::Type type = event->type();
    if (type == QEvent::Leave)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseButtonPress) {
        m_headerDragging = mouse->button() == Qt::LeftButton && !m_header->childAt(mouse->position().toPoint());
        if (m_headerDragging)
            m_dragOffset = mouse->position().toPoint();
        return m_headerDragging;
    }
    if (type == QEvent::MouseMove) {
        if ((mouse->buttons() & Qt::LeftButton) && m_headerDragging) {
            const QPoint p = mouse->position().toPoint();
            m_window->move(m_window->pos() + p - m_dragOffset);
            return true;
        }
        return false;
    }
    m_headerDragging = false; // released
    return false;
}

} // namespace lectaro::ui
