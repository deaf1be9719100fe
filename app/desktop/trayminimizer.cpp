#include "trayminimizer.h"

#include <QApplication>
#include <QEvent>
#include <QStyle>
#include <QTimer>
#include <QWidget>

TrayMinimizer::TrayMinimizer(QWidget* mainWindow, std::function<bool()> hasTray)
    : QObject(mainWindow),
      window(mainWindow),
      trayAvailable(std::move(hasTray)),
      trayIcon(new QSystemTrayIcon(this))
{
    trayIcon->setObjectName(QStringLiteral("DCMinTray1"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &TrayMinimizer::iconActivated);
    window->installEventFilter(this);
}

bool TrayMinimizer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window && event->type() == QEvent::WindowStateChange && window->isMinimized() && window->isVisible()
        && trayAvailable()) {
        hideIntoTray();
    }
    return QObject::eventFilter(watched, event);
}

void TrayMinimizer::hideIntoTray()
{
    // QWidget::windowIcon() falls back to the application's icon; a tray entry
    // needs some icon, so a standard one stands in when neither has one.
    QIcon icon = window->windowIcon();
    if (icon.isNull()) {
        icon = window->style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    trayIcon->setIcon(icon);
    trayIcon->setToolTip(window->windowTitle().left(63));
    trayIcon->show();
    // Hidden once the state change has been handled everywhere.
    QTimer::singleShot(0, window, [w = window] { w->hide(); });
}

void TrayMinimizer::iconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick) {
        return;
    }
    trayIcon->hide();
    window->showNormal();
    window->raise();
    window->activateWindow();
}
