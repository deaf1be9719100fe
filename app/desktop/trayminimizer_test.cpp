// Minimising into the tray on real widgets: with a tray the window hides and
// an icon appears until it is double-clicked; without one the window is just
// minimised.
#include "desktoptest.h"
#include "trayminimizer.h"

#include <QApplication>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <chrono>

namespace {

// Runs the event loop's pending work until `done` holds; false only on a
// hang.
bool processUntil(const std::function<bool()>& done)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
    while (!done() && std::chrono::steady_clock::now() < limit) {
        QApplication::processEvents();
    }
    return done();
}

TEST(TrayMinimizer, WithATrayMinimisingHidesIntoTheIconAndADoubleClickBringsItBack)
{
    ensureApplication();
    QMainWindow window;
    window.setWindowTitle(QString(70, QLatin1Char('F')));
    auto* tray = new TrayMinimizer(&window, [] { return true; });
    window.show();

    window.showMinimized();
    EXPECT_TRUE(processUntil([&] { return !window.isVisible(); }));
    EXPECT_TRUE(tray->icon()->isVisible());
    EXPECT_FALSE(tray->icon()->icon().isNull());
    EXPECT_EQ(tray->icon()->toolTip(), QString(63, QLatin1Char('F')));

    emit tray->icon()->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
    EXPECT_FALSE(window.isVisible());
    emit tray->icon()->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_FALSE(tray->icon()->isVisible());
}

TEST(TrayMinimizer, WithoutATrayMinimisingWorksAsUsual)
{
    ensureApplication();
    QMainWindow window;
    auto* tray = new TrayMinimizer(&window, [] { return false; });
    window.show();
    window.showMinimized();
    QApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMinimized());
    EXPECT_FALSE(tray->icon()->isVisible());
}

using MainWindowTray = DesktopTest;

TEST_F(MainWindowTray, TheMainWindowCarriesTheTray)
{
    openWindow();
    QSystemTrayIcon* icon = form->findChild<QSystemTrayIcon*>("DCMinTray1");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(form->windowIcon().availableSizes(), (QList<QSize>{{32, 32}, {64, 64}, {256, 256}}))
        << "the application's own icon";
    form->showMinimized();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_TRUE(processUntil([&] { return !form->isVisible(); }));
        EXPECT_TRUE(icon->isVisible());
        EXPECT_EQ(icon->icon().cacheKey(), form->windowIcon().cacheKey());
    } else {
        // The minimising is handled once the events it posted are.
        EXPECT_TRUE(processUntil([&] { return form->isMinimized(); }));
        QApplication::processEvents();
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(icon->isVisible());
    }
}

}  // namespace
