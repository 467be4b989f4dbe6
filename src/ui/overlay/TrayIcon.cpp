#include "ui/overlay/TrayIcon.h"

#include "ui/theme/TrayImage.h"

#include <QAction>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace lectaro::ui {

TrayIcon::TrayIcon(QWidget* window, std::function<void()> show, std::function<void()> quit) : QObject(window) {
    m_menu = new QMenu(window);
    QAction* showItem = m_menu->addAction(QStringLiteral("Show"));
    QAction* quitItem = m_menu->addAction(QStringLiteral("Quit"));
    m_menu->setDefaultAction(showItem);
    connect(showItem, &QAction::triggered, this, show);
    connect(quitItem, &QAction::triggered, this, std::move(quit));

    m_icon = new QSystemTrayIcon(QIcon(QPixmap::fromImage(createTrayIconImage())), this);
    m_icon->setObjectName(QStringLiteral("Lectaro"));
    m_icon->setToolTip(QStringLiteral("Lectaro"));
    m_icon->setContextMenu(m_menu);
    // A click on the icon is the default item, "Show".
    connect(m_icon, &QSystemTrayIcon::activated, this, [show](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show();
    });
    m_icon->show();
}

void TrayIcon::remove() {
    m_icon->hide();
    m_menu->deleteLater();
    deleteLater();
}

} // namespace lectaro::ui
