#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

class QPushButton;
class QTableWidget;

namespace quillet {

// Shows an open-file dialog; returns the chosen file, "" when the user cancels. The filter is in
// the form "Name|*.a;*.b|Other|*.*".
using TOpenFileService =
    std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
// Replaces the open-file dialog (tests choose the file); an empty function restores the real
// one. Returns the previous service.
TOpenFileService SetOpenFileService(TOpenFileService service);
// "Name|*.a;*.b|Other|*.*" as Qt's name filters {"Name (*.a *.b)", "Other (*)"}; "*.*" means
// every file, also one without a dot.
QStringList QtNameFilters(const QString& filter);

// The plug-in page (the contents of tabPluginMgr): the plug-ins PluginManager has loaded, one row
// each in the manager's order, and the buttons that install and uninstall them.
class TPluginPage : public QWidget {
    Q_OBJECT
public:
    explicit TPluginPage(QWidget* parent = nullptr);

    // Rebuilds lvPluginMgr from PluginManager; nothing before its first LoadAll.
    void RefreshPluginList();

public slots:
    // The navigation item: asks for the page to be shown, and loads the plug-ins on the first
    // visit only.
    void nbitemPluginManageClick();
    void btnInstallPluginClick();
    void btnUninstallPluginClick();

signals:
    // The main window shows this page (ShowPage with tabPluginMgr).
    void ShowPageRequested();

private:
    QPushButton* btnInstallPlugin;
    QPushButton* btnUninstallPlugin;
    QTableWidget* lvPluginMgr;

    QString openDlgPlugin();
    int SelectedRow() const;
};

} // namespace quillet
