#pragma once

#include <QObject>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace lectaro::ui {

// The overlay while it is in the system tray: the icon, whose click or "Show" brings the window
// back, and its menu with "Quit". remove() takes both away once the event loop is back (it may be
// called from the icon's own menu).
class TrayIcon : public QObject {
public:
    TrayIcon(QWidget* window, std::function<void()> show, std::function<void()> quit);

    QSystemTrayIcon* icon() const { return m_icon; }
    QMenu* menu() const { return m_menu; }
    void remove();

private:
    QSystemTrayIcon* m_icon = nullptr;
    QMenu* m_menu = nullptr;
};

} // namespace lectaro::ui
