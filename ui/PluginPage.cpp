#include "ui/PluginPage.h"

#include "core/Global.h"
#include "plugins/PluginMgr.h"
#include "widgets/MessageBox.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <utility>

namespace quillet {

namespace {

const char* const OpenPluginTitle = QT_TRANSLATE_NOOP("quillet::TPluginPage", "打开插件");
const char* const OpenPluginFilter =
    QT_TRANSLATE_NOOP("quillet::TPluginPage", "插件文件|*.bpl|所有文件|*.*");
const char* const NoSelectionMessage =
    QT_TRANSLATE_NOOP("quillet::TPluginPage", "请先选中一个应用！");
const char* const ConfirmUninstallMessage =
    QT_TRANSLATE_NOOP("quillet::TPluginPage", "确定要卸载此应用吗？");
const char* const DeleteFileMessage =
    QT_TRANSLATE_NOOP("quillet::TPluginPage", "是否删除应用源文件？");

// The folder above the plug-ins folder: the program's installation, where a plug-in to install
// is laid (the demo lays the sample plug-in there), rather than the working folder bin/.
QString PluginSourceFolder() {
    const std::string& plugins = PluginManager ? PluginManager->PluginPath() : std::string();
    const QString folder = QString::fromStdString(plugins.empty() ? "." : plugins);
    return QDir(QDir(folder).absoluteFilePath(QStringLiteral(".."))).canonicalPath();
}

QString RunOpenFileDialog(QWidget* parent, const QString& title, const QString& filter) {
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDirectory(PluginSourceFolder());
    const QStringList filters = QtNameFilters(filter);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty())
        dialog.selectNameFilter(filters.first());
    if (ExecDialog(dialog) != QDialog::Accepted)
        return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

TOpenFileService& OpenFileService() {
    static TOpenFileService service;
    return service;
}

TPluginManager& Manager() {
    if (!PluginManager)
        throw Exception("The plug-in manager is not created");
    return *PluginManager;
}

QTableWidgetItem* Cell(const char* text) {
    const std::string_view shown = PluginText(text);
    return new QTableWidgetItem(
        QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}

} // namespace

TOpenFileService SetOpenFileService(TOpenFileService service) {
    return std::exchange(OpenFileService(), std::move(service));
}

QStringList QtNameFilters(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns)
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        filters << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    return filters;
}

TPluginPage::TPluginPage(QWidget* parent) : QWidget(parent) {
    setObjectName("PluginPage");
    auto* toolPanel = new QWidget(this);
    toolPanel->setFixedHeight(27);
    btnInstallPlugin = new QPushButton(tr("安装应用"), toolPanel);
    btnUninstallPlugin = new QPushButton(tr("卸载应用"), toolPanel);
    btnInstallPlugin->setObjectName("btnInstallPlugin");
    btnUninstallPlugin->setObjectName("btnUninstallPlugin");
    auto* tools = new QHBoxLayout(toolPanel);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->addWidget(btnInstallPlugin);
    tools->addWidget(btnUninstallPlugin);
    tools->addStretch();

    lvPluginMgr = new QTableWidget(0, 3, this);
    lvPluginMgr->setObjectName("lvPluginMgr");
    lvPluginMgr->setAccessibleName(tr("应用管理"));
    lvPluginMgr->setHorizontalHeaderLabels({tr("名称"), tr("作者"), tr("描述")});
    lvPluginMgr->setColumnWidth(0, 100);
    lvPluginMgr->setColumnWidth(1, 100);
    lvPluginMgr->setColumnWidth(2, 300);
    lvPluginMgr->verticalHeader()->hide();
    lvPluginMgr->setShowGrid(true);
    lvPluginMgr->setSortingEnabled(false); // row position = the manager's index
    lvPluginMgr->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvPluginMgr->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvPluginMgr->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the table (the arrows move inside it): an empty table would keep Tab for good.
    lvPluginMgr->setTabKeyNavigation(false);
    // The selected row stays marked while the buttons have the focus.
    QPalette palette = lvPluginMgr->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    lvPluginMgr->setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolPanel);
    layout->addWidget(lvPluginMgr);

    connect(btnInstallPlugin, &QPushButton::clicked, this, &TPluginPage::btnInstallPluginClick);
    connect(btnUninstallPlugin, &QPushButton::clicked, this, &TPluginPage::btnUninstallPluginClick);
}

void TPluginPage::RefreshPluginList() {
    const TPluginManager& manager = Manager();
    if (!manager.Loaded())
        return;
    lvPluginMgr->setRowCount(0);
    for (int i = 0; i < manager.PluginCount(); ++i) {
        const TPlugin plugin = manager.GetPlugin(i);
        lvPluginMgr->insertRow(i);
        lvPluginMgr->setItem(i, 0, Cell(plugin.InfoName));
        lvPluginMgr->setItem(i, 1, Cell(plugin.InfoAuthor));
        lvPluginMgr->setItem(i, 2, Cell(plugin.InfoDescription));
    }
}

void TPluginPage::nbitemPluginManageClick() {
    emit ShowPageRequested();
    if (Manager().Loaded())
        return;
    Manager().LoadAll();
    RefreshPluginList();
}

void TPluginPage::btnInstallPluginClick() {
    const QString file = openDlgPlugin();
    if (file.isEmpty())
        return;
    Manager().Install(file.toStdString(), true);
    RefreshPluginList();
}

void TPluginPage::btnUninstallPluginClick() {
    const int row = SelectedRow();
    if (row < 0) {
        ShowWarning(tr(NoSelectionMessage), MB_OK);
        return;
    }
    if (ShowPrompt(tr(ConfirmUninstallMessage), MB_YESNO) != IDYES)
        return;
    const bool deleteFile = ShowPrompt(tr(DeleteFileMessage), MB_YESNO) == IDYES;
    Manager().Uninstall(row, deleteFile, true);
    RefreshPluginList();
}

QString TPluginPage::openDlgPlugin() {
    const TOpenFileService& service = OpenFileService();
    return service ? service(this, tr(OpenPluginTitle), tr(OpenPluginFilter))
                   : RunOpenFileDialog(this, tr(OpenPluginTitle), tr(OpenPluginFilter));
}

int TPluginPage::SelectedRow() const {
    const QModelIndexList rows = lvPluginMgr->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

} // namespace quillet
