// Minimising a window into the desktop's notification area: when the window
// is minimised and the desktop has a tray, the window (and its taskbar
// button) is hidden and a tray icon appears, with the window's icon (the
// application's when it has none) and its caption, at most 63 characters, as
// the tooltip. A double click on the icon removes it and shows the window
// again. Without a tray, minimising works as usual.
//
// Ownership: a child of the window; the icon goes with it.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

class QWidget;

class TrayMinimizer : public QObject {
    Q_OBJECT
  public:
    // `trayAvailable` is asked at every minimising.
    explicit TrayMinimizer(QWidget* window,
                           std::function<bool()> trayAvailable = &QSystemTrayIcon::isSystemTrayAvailable);

    QSystemTrayIcon* icon() const { return trayIcon; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void hideIntoTray();

    QWidget* window;
    std::function<bool()> trayAvailable;
    QSystemTrayIcon* trayIcon;
};
