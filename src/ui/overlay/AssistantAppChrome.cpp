// Copy, support link, the window's own chrome (header drag, edge and corner resize, minimise) and
// the orderly close through the rating window.
#include "ui/overlay/AssistantApp.h"

#include "core/audio/AudioListener.h"
#include "core/config/Constants.h"
#include "ui/overlay/WindowGeometry.h"
#include "ui/popups/RatingWindow.h"
#include "ui/theme/TrayImage.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include <algorithm>

namespace lectaro::ui {

void AssistantApp::copyLastAnswer() {
    if (!m_lastAnswer)
        return;
    QGuiApplication::clipboard()->setText(*m_lastAnswer);
    setTransientStatus(QStringLiteral("Copied!"));
}

void AssistantApp::openSupport() {
    const QString url = config::supportUrl();
    Q_EMIT supportRequested(url);
    QDesktopServices::openUrl(QUrl(url));
}

// ---- Edge zones and resize -----------------------------------------------------------------------

unsigned AssistantApp::resizeDirection(QPoint pos, QSize size) {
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

Qt::CursorShape AssistantApp::edgeCursor(unsigned edges) {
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

QRect AssistantApp::resizedGeometry(unsigned edges, const QRect& start, QPoint delta, QSize minimum) {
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

void AssistantApp::setupResize() {
    // The handlers are part of the window's application-wide event filter (chromeEvent); they see
    // the pointer on the window itself, so every widget inside is covered, tracked or not.
    m_resizeDir = 0;
    m_resizeStart = QPoint();
    m_resizeStartGeometry = QRect();
    qApp->installEventFilter(this);
}

bool AssistantApp::chromeEvent(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == this && type == QEvent::WindowStateChange && m_restoreBorderless && !isMinimized()) {
        // Back from the taskbar: borderless and on top again, once.
        m_restoreBorderless = false;
        QTimer::singleShot(0, this, [this] {
            setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            showNormal();
            raise();
            activateWindow();
        });
        return false;
    }
    if (watched == this && type == QEvent::Show && m_trayIcon) {
        // Shown by other means while in the tray (a second start brings the window forward).
        stopTray();
        return false;
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::Leave)
        return false;
    QWindow* window = windowHandle();
    if (window && watched == window) {
        if (type == QEvent::Leave) {
            if (!m_resizeDir && m_edgeCursor != Qt::ArrowCursor) {
                m_edgeCursor = Qt::ArrowCursor;
                unsetCursor();
            }
            return false;
        }
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint global = mouse->globalPosition().toPoint();
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            const unsigned dir = resizeDirection(mouse->position().toPoint(), size());
            if (dir) {
                m_resizeDir = dir;
                m_resizeStart = global;
                m_resizeStartGeometry = geometry();
                return true; // the zone resizes; the header under it does not move the window
            }
            return false;
        }
        if (type == QEvent::MouseMove) {
            if (m_resizeDir && (mouse->buttons() & Qt::LeftButton)) {
                const QSize minimum(std::max(kResizeMinWidth, minimumWidth()),
                                    std::max(kResizeMinHeight, minimumHeight()));
                setGeometry(resizedGeometry(m_resizeDir, m_resizeStartGeometry, global - m_resizeStart, minimum));
                return true;
            }
            if (!mouse->buttons()) {
                const Qt::CursorShape shape = edgeCursor(resizeDirection(mouse->position().toPoint(), size()));
                if (shape != m_edgeCursor) {
                    m_edgeCursor = shape;
                    if (shape == Qt::ArrowCursor)
                        unsetCursor();
                    else
                        setCursor(shape);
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

    // Moving by the header: only on its own background, not on its labels and dots.
    if (watched == m_header && type == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        m_headerDragging = mouse->button() == Qt::LeftButton && !m_header->childAt(mouse->position().toPoint());
        if (m_headerDragging) {
            m_dragX = mouse->position().toPoint().x();
            m_dragY = mouse->position().toPoint().y();
            return true;
        }
    } else if (watched == m_header && type == QEvent::MouseMove) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if ((mouse->buttons() & Qt::LeftButton) && m_headerDragging) {
            const QPoint p = mouse->position().toPoint();
            move(x() + p.x() - m_dragX, y() + p.y() - m_dragY);
            return true;
        }
    } else if (watched == m_header && type == QEvent::MouseButtonRelease) {
        m_headerDragging = false;
    }
    return false;
}

// ---- Minimise ------------------------------------------------------------------------------------

void AssistantApp::minimize() {
    Q_EMIT minimizeRequested();
    if (HAS_TRAY && QSystemTrayIcon::isSystemTrayAvailable()) {
        minimizeToTray();
        return;
    }
    // No tray: the taskbar, with the system frame so that the window can be found and restored.
    m_restoreBorderless = true;
    setWindowFlag(Qt::FramelessWindowHint, false);
    showMinimized();
}

// ---- Close ---------------------------------------------------------------------------------------

void AssistantApp::onClose() {
    if (m_closing)
        return;
    if (m_closeRequested) {
        // The rating window is up, perhaps under the overlay: a second request brings it to the
        // front, a third answers it with "Not now" and the overlay closes.
        ++m_extraCloseRequests;
        if (RatingWindow* rating = ratingWindow()) {
            if (m_extraCloseRequests >= 2)
                rating->skip();
            else
                rating->bringToFront();
        }
        return;
    }
    m_closeRequested = true;
    // The overlay keeps working while the prompt is shown.
    QPointer<AssistantApp> self(this);
    auto done = [self] {
        if (self)
            self->doClose();
    };
    if (m_closePrompt) {
        m_closePrompt(done);
        return;
    }
    m_ratingWindow = new RatingWindow(this, done);
}

void AssistantApp::doClose() {
    if (m_closing.exchange(true))
        return;
    // Each step absorbs its own failures, so the window always closes and the geometry is kept.
    const auto step = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    m_pipeline->setClosing();
    step([this] { m_chats->close(); });
    step([this] { removeHotkeys(); });
    step([this] { stopTray(); });
    step([this] { m_settingsWriter.saveWindowGeometry(formatGeometry(geometry())); });
    step([this] { m_listener->stop(); });
    m_glowTimer.stop();
    hide();
    Q_EMIT closed();
    quitIfDone();
}

RatingWindow* AssistantApp::ratingWindow() const {
    return qobject_cast<RatingWindow*>(m_ratingWindow.data());
}

std::function<void()> AssistantApp::holdExit(int maxMs) {
    ++m_exitHolds;
    if (!m_exitDeadline.isActive() || m_exitDeadline.remainingTime() < maxMs) {
        m_exitDeadline.setSingleShot(true);
        m_exitDeadline.disconnect();
        connect(&m_exitDeadline, &QTimer::timeout, this, [this] {
            m_exitHolds = 0; // waited long enough
            quitIfDone();
        });
        m_exitDeadline.start(maxMs);
    }
    auto released = std::make_shared<bool>(false);
    QPointer<AssistantApp> self(this);
    return [self, released] {
        if (!self || *released)
            return;
        *released = true;
        if (self->m_exitHolds > 0)
            --self->m_exitHolds;
        self->quitIfDone();
    };
}

void AssistantApp::quitIfDone() {
    if (!m_closing || m_exitHolds > 0)
        return;
    m_exitDeadline.stop();
    if (m_runLoop)
        m_runLoop->quit();
}

} // namespace lectaro::ui
