#pragma once

#include <QImage>
#include <QObject>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace quillet {

class TDesktopNotifier;
class TNotifyViewer;

// What the window shows the desktop: itself, its notification page (shown is read) with the
// list whose newest rows a poll added, and the way to that page.
struct TPresenceShell {
    QWidget* Window = nullptr;
    QWidget* NotifyPage = nullptr;
    TNotifyViewer* NotifyViewer = nullptr;
    std::function<void()> ShowNotifyPage;
};

struct TPresenceOptions {
    // The desktop has a tray (an XEmbed tray or a StatusNotifierItem host).
    bool TrayAvailable = false;
    // Closing the window hides it to the tray ([UI] CloseToTray=0 in Main.INI turns it off).
    bool CloseToTray = true;
};

// Base with Count drawn in a red badge at its lower right ("99+" above 99); Base as it is for
// a count of 0.
QImage BadgedImage(const QImage& base, int count);

// The client on the desktop around its window: a tray icon with the unread count in its
// tooltip and badge, a desktop notification when a poll brings news while the window is not
// in front, the window raised on the notification page from either, and closing the window
// hiding it to the tray while there is one.
class TDesktopPresence : public QObject {
    Q_OBJECT
public:
    TDesktopPresence(TPresenceShell shell, TPresenceOptions options,
                     std::unique_ptr<TDesktopNotifier> notifier, QObject* parent = nullptr);
    ~TDesktopPresence() override;

    // Notifications that came since the notification page was last seen.
    int Unread() const { return m_unread; }
    QSystemTrayIcon& Tray() const { return *m_tray; }
    QMenu& TrayMenu() const { return *m_menu; }
    TDesktopNotifier& Notifier() const { return *m_notifier; }

public slots:
    // A poll added Count notifications, the newest last in the list.
    void NotificationsArrived(int count);
    // Brings the window to the front as it was left (a later start asked for it).
    void Raise();
    // Brings the window to the front on the notification page.
    void RaiseOnNotifications();
    // Closes the window for good and ends the program ("退出").
    void Quit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildTray();
    bool HidesOnClose() const;
    bool WindowInFront() const;
    void ShowUnread();
    QString NewestTexts(int count) const;

    TPresenceShell m_shell;
    TPresenceOptions m_options;
    std::unique_ptr<TDesktopNotifier> m_notifier;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_tray = nullptr;
    QImage m_baseImage;
    int m_unread = 0;
    bool m_quitting = false;
    bool m_quitOnLastWindowClosed = true;
};

// The presence of the running program: a tray when the desktop has one, notifications on the
// session bus, closing to the tray unless Main.INI's [UI] CloseToTray is 0.
std::unique_ptr<TDesktopPresence> MakeDesktopPresence(TPresenceShell shell);

} // namespace quillet
