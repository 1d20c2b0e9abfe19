/*
 * Puts the main window on the desktop through a tray icon and desktop notifications. m_unread
 * counts what arrived while the notification page was not seen. NotificationsArrived adds to it
 * and may show a notification, showing the page resets it, and ShowUnread redraws the tray's badge
 * and tooltip from it. Event filters on the window and the page carry this. A close becomes hiding
 * while HidesOnClose holds, and Quit sets m_quitting first so its own close passes. The
 * constructor saves Qt's quit-on-last-window setting and the destructor puts it back.
 */
#include "ui/DesktopPresence.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "platform/IniFile.h"
#include "ui/BuiltInPicture.h"
#include "views/NodeRead.h"
#include "views/NotifyView.h"
#include "widgets/DesktopNotifier.h"
#include "widgets/Translation.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QWidget>
#include <algorithm>

namespace quillet {

namespace {

const QString AppId = QStringLiteral("org.quillet.Quillet");
// A notification lists the newest few texts; the page has the rest.
constexpr int MaxNotificationLines = 3;

QString Title() {
    return Translated(AppTitle);
}

QImage BaseImage() {
    // The installed icon where the theme has it; the one built in from a run folder.
    const QIcon icon =
        QIcon::fromTheme(AppId, QIcon(BuiltInPicture(QStringLiteral(":/quillet/icon-64.png"))));
    return icon.pixmap(64, 64).toImage();
}

} // namespace

QImage BadgedImage(const QImage& base, int count) {
    // A count of 0 or less returns the base unconverted, which is how the tray shows no badge.
    if (count <= 0)
        return base;
    QImage image = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The badge is a circle 60% of the shorter side, at the lower right. On a 64 by 64 image it is
    // 38.4 across, starting at (25.6, 25.6).
    const qreal side = std::min(image.width(), image.height()) * 0.6;
    const QRectF badge(image.width() - side, image.height() - side, side, side);
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd9, 0x30, 0x25));
    painter.drawEllipse(badge);
    QFont font = painter.font();
    font.setBold(true);
    // Three characters get a smaller font. On 64 pixels, "99+" is 13 pixels high and "7" is 21,
    // and no text goes below 6.
    font.setPixelSize(std::max(6, int(side * (text.size() > 2 ? 0.36 : 0.55))));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
    return image;
}

TDesktopPresence::TDesktopPresence(TPresenceShell shell, TPresenceOptions options,
                                   std::unique_ptr<TDesktopNotifier> notifier, QObject* parent)
    : QObject(parent), m_shell(std::move(shell)), m_options(options),
      m_notifier(std::move(notifier)), m_baseImage(BaseImage()) {
    BuildTray();
    // The window's filter turns closing into hiding; the page's filter resets the unread count
    // when the page is shown.
    m_shell.Window->installEventFilter(this);
    m_shell.NotifyPage->installEventFilter(this);
    connect(m_notifier.get(), &TDesktopNotifier::Activated, this,
            &TDesktopPresence::RaiseOnNotifications);
    // With the window hidden to the tray, a message box closing is not the last window closing.
    m_quitOnLastWindowClosed = QApplication::quitOnLastWindowClosed();
    // Decided once here. Without a tray, or with CloseToTray off, Qt's setting is left as it was.
    if (HidesOnClose())
        QApplication::setQuitOnLastWindowClosed(false);
    // The keyboard's way out while closing only hides.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), m_shell.Window);
    connect(quit, &QShortcut::activated, this, &TDesktopPresence::Quit);
}

TDesktopPresence::~TDesktopPresence() {
    QApplication::setQuitOnLastWindowClosed(m_quitOnLastWindowClosed);
}

void TDesktopPresence::BuildTray() {
    m_menu = std::make_unique<QMenu>();
    m_menu->setAccessibleName(Title());
    auto addAction = [this](const QString& text, void (TDesktopPresence::*slot)()) {
        QAction* action = m_menu->addAction(text);
        connect(action, &QAction::triggered, this, slot);
    };
    addAction(tr("显示窗口"), &TDesktopPresence::Raise);
    addAction(tr("查看消息"), &TDesktopPresence::RaiseOnNotifications);
    m_menu->addSeparator();
    addAction(tr("退出"), &TDesktopPresence::Quit);

    m_tray = new QSystemTrayIcon(this);
    m_tray->setContextMenu(m_menu.get());
    // Only a click or double-click raises the window; a context-menu request is left to the menu.
    // With unread notifications, the window opens on their page.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r != QSystemTrayIcon::Trigger && r != QSystemTrayIcon::DoubleClick)
            return;
        if (m_unread > 0)
            RaiseOnNotifications();
        else
            Raise();
    });
    // Draws the unbadged icon first. The tray icon is created even without a tray host, so Tray()
    // has one to return, but it is shown only when a tray exists.
    ShowUnread();
    if (m_options.TrayAvailable)
        m_tray->show();
}

bool TDesktopPresence::HidesOnClose() const {
    // m_quitting, set by Quit, lets that one close through the filter.
    return m_options.TrayAvailable && m_options.CloseToTray && !m_quitting;
}

bool TDesktopPresence::WindowInFront() const {
    const QWidget* window = m_shell.Window;
    return window->isVisible() && !window->isMinimized() && window->isActiveWindow();
}

void TDesktopPresence::ShowUnread() {
    m_tray->setIcon(QIcon(QPixmap::fromImage(BadgedImage(m_baseImage, m_unread))));
    m_tray->setToolTip(m_unread > 0 ? Title() + tr("：%1 条未读消息").arg(m_unread) : Title());
}

QString TDesktopPresence::NewestTexts(int count) const {
    const auto& rows = m_shell.NotifyViewer->Contexts;
    // Takes the newest min(count, rows, 3) rows from the end. With count 5 and 10 rows, rows 7 to
    // 9 are listed, then an ellipsis line for the 2 not shown.
    const int available = std::min(count, int(rows.size()));
    const int shown = std::min(available, MaxNotificationLines);
    QStringList lines;
    for (int i = int(rows.size()) - shown; i < int(rows.size()); ++i) {
        const auto& row = static_cast<const TNotifyContext&>(*rows[std::size_t(i)]);
        lines << QString::fromStdString(EntryText(row.Node.get(), "text"));
    }
    if (available > shown)
        lines << QStringLiteral("……");
    return lines.join(QLatin1Char('\n'));
}

void TDesktopPresence::NotificationsArrived(int count) {
    if (count <= 0)
        return;
    // Seen as they come: the page is in front.
    if (WindowInFront() && m_shell.NotifyPage->isVisible())
        return;
    // A window in front on another page still counts the news. Only a window not in front gets a
    // notification, titled with the total unread and listing this poll's texts.
    m_unread += count;
    ShowUnread();
    if (!WindowInFront())
        m_notifier->Show(tr("%1 条新消息").arg(m_unread), NewestTexts(count));
}

void TDesktopPresence::Raise() {
    QWidget* window = m_shell.Window;
    window->show();
    // Clears only the minimized flag and adds active, so a maximized or full-screen state is kept.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

void TDesktopPresence::RaiseOnNotifications() {
    Raise();
    m_shell.ShowNotifyPage();
}

void TDesktopPresence::Quit() {
    m_quitting = true;
    // When the window refuses the close, the flag goes back, so later closes hide again and the
    // program keeps running.
    if (!m_shell.Window->close()) {
        m_quitting = false;
        return;
    }
    QCoreApplication::quit();
}

bool TDesktopPresence::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_shell.Window && event->type() == QEvent::Close && HidesOnClose()) {
        // Returning true keeps the window's own close handling from running, so the window is only
        // hidden.
        event->ignore();
        m_shell.Window->hide();
        return true;
    }
    // A shown page counts as read: any show of it resets the count, whatever brought the page up.
    if (watched == m_shell.NotifyPage && event->type() == QEvent::Show && m_unread > 0) {
        m_unread = 0;
        ShowUnread();
    }
    return false;
}

std::unique_ptr<TDesktopPresence> MakeDesktopPresence(TPresenceShell shell) {
    TPresenceOptions options;
    options.TrayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    // Only a stored "0" turns hiding off; a missing key, or no IniFile at all, keeps it on.
    options.CloseToTray = !IniFile || IniFile->ReadString("UI", "CloseToTray", "1") != "0";
    auto notifier = std::make_unique<TDesktopNotifier>(QDBusConnection::sessionBus(),
                                                       TNotifierIdentity{Title(), AppId, AppId});
    return std::make_unique<TDesktopPresence>(std::move(shell), options, std::move(notifier));
}

} // namespace quillet
