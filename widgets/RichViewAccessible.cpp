#include "widgets/RichViewAccessible.h"

#include "core/Global.h"
#include "widgets/Deferred.h"
#include "widgets/RichView.h"
#include "widgets/Translation.h"

#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <map>
#include <vector>

namespace quillet {

namespace {

// The table a view's rows live in: the first table of its document; null for none.
const TRVTableItem* RowTable(const TRichView& view) {
    const TRVDocument& root = view.Document();
    for (int i = 0; i < root.ItemCount(); ++i)
        if (root.Item(i).Kind == rvikTable)
            return root.Item(i).Table.get();
    return nullptr;
}

// The rows that show something, in order (the table keeps an empty last row).
std::vector<int> ShownRows(const TRichView& view) {
    std::vector<int> rows;
    if (const TRVTableItem* table = RowTable(view))
        for (int row = 0; row < table->RowCount(); ++row)
            if (table->Cell(row, 0).ItemCount() > 0)
                rows.push_back(row);
    return rows;
}

// The drawn jump items of a row's cell, by item number.
std::vector<int> RowLinks(const TRichView& view, const TRVDocument& cell) {
    std::vector<int> links;
    for (int i = 0; i < cell.ItemCount(); ++i)
        if (view.JumpIdOf(&cell, i) >= 0)
            links.push_back(i);
    return links;
}

QString ItemText(const TRVItem& item) {
    if (item.Kind == rvikText)
        return item.Text;
    // A picture is read by the description its author gave it.
    if (item.Text.isEmpty())
        return Translated(QT_TRANSLATE_NOOP("quillet", "图片"));
    return QCoreApplication::translate("TRichView", "图片：%1").arg(item.Text);
}

// The parts below the view have no object of their own: they look their row and link up again
// on every question, so a view drawn anew meanwhile answers for what it shows now.
class TPartAccessible : public QAccessibleInterface {
public:
    TPartAccessible(TRichView* view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override { return Cell() != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!m_view)
            return {};
        return QRect(m_view->mapToGlobal(QPoint(0, 0)), m_view->size());
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.readOnly = true;
        state.invisible = !m_view || !m_view->isVisible();
        return state;
    }

protected:
    const TRVDocument* Cell() const {
        if (!m_view)
            return nullptr;
        const TRVTableItem* table = RowTable(*m_view);
        if (!table || m_row < 0 || m_row >= table->RowCount())
            return nullptr;
        return &table->Cell(m_row, 0);
    }

    QPointer<TRichView> m_view;
    int m_row;
};

class TLinkAccessible : public TPartAccessible, public QAccessibleActionInterface {
public:
    TLinkAccessible(TRichView* view, int row, int link)
        : TPartAccessible(view, row), m_link(link) {}

    bool isValid() const override { return Item() >= 0; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        const int item = Item();
        if (item < 0 || (t != QAccessible::Name && t != QAccessible::Value))
            return {};
        return ItemText(Cell()->Item(item));
    }
    QAccessible::Role role() const override { return QAccessible::Link; }
    QAccessible::State state() const override {
        QAccessible::State state = TPartAccessible::state();
        state.focusable = true;
        state.linked = true;
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        const int item = Item();
        if (name != pressAction() || item < 0)
            return;
        // As a click does: reported from the event loop, dropped when the view is gone then.
        const int id = m_view->JumpIdOf(Cell(), item);
        RunDeferred([view = m_view, id] {
            if (view && view->JumpLocation(id).Document)
                emit view->Jump(id);
        });
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    int Item() const {
        const TRVDocument* cell = Cell();
        if (!cell)
            return -1;
        const std::vector<int> links = RowLinks(*m_view, *cell);
        return m_link >= 0 && m_link < int(links.size()) ? links[std::size_t(m_link)] : -1;
    }

    int m_link;
};

class TRowAccessible : public TPartAccessible {
public:
    using TPartAccessible::TPartAccessible;
    ~TRowAccessible() override {
        for (const auto& [link, id] : m_links)
            QAccessible::deleteAccessibleInterface(id);
    }

    QAccessibleInterface* parent() const override {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    int childCount() const override {
        const TRVDocument* cell = Cell();
        return cell ? int(RowLinks(*m_view, *cell).size()) : 0;
    }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        auto known = m_links.find(index);
        if (known == m_links.end()) {
            auto* link = new TLinkAccessible(m_view.data(), m_row, index);
            known = m_links.emplace(index, QAccessible::registerAccessibleInterface(link)).first;
        }
        return QAccessible::accessibleInterface(known->second);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (const auto& [index, id] : m_links)
            if (QAccessible::accessibleInterface(id) == child)
                return index;
        return -1;
    }
    QString text(QAccessible::Text t) const override {
        const TRVDocument* cell = Cell();
        if (!cell || t != QAccessible::Name)
            return {};
        QStringList parts;
        for (int i = 0; i < cell->ItemCount(); ++i)
            if (cell->Item(i).Kind == rvikText && !cell->Item(i).Text.trimmed().isEmpty())
                parts.push_back(cell->Item(i).Text.trimmed());
        return parts.join(QLatin1Char(' '));
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    int Row() const { return m_row; }

private:
    mutable std::map<int, QAccessible::Id> m_links;
};

QAccessibleInterface* TLinkAccessible::parent() const {
    QAccessibleInterface* view =
        m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    if (!view)
        return nullptr;
    for (int i = 0; i < view->childCount(); ++i) {
        auto* row = static_cast<TRowAccessible*>(view->child(i));
        if (row && row->Row() == m_row)
            return row;
    }
    return nullptr;
}

// The view: a list of its rows.
class TRichViewAccessible : public QAccessibleWidget {
public:
    explicit TRichViewAccessible(TRichView* view) : QAccessibleWidget(view, QAccessible::List) {}
    ~TRichViewAccessible() override {
        for (const auto& [row, id] : m_rows)
            QAccessible::deleteAccessibleInterface(id);
    }

    QAccessible::Role role() const override {
        return RowTable(View()) ? QAccessible::List : QAccessible::Document;
    }
    int childCount() const override { return int(ShownRows(View()).size()); }
    QAccessibleInterface* child(int index) const override {
        const std::vector<int> rows = ShownRows(View());
        if (index < 0 || index >= int(rows.size()))
            return nullptr;
        const int row = rows[std::size_t(index)];
        auto known = m_rows.find(row);
        if (known == m_rows.end()) {
            auto* part = new TRowAccessible(const_cast<TRichView*>(&View()), row);
            known = m_rows.emplace(row, QAccessible::registerAccessibleInterface(part)).first;
        }
        return QAccessible::accessibleInterface(known->second);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const std::vector<int> rows = ShownRows(View());
        for (const auto& [row, id] : m_rows) {
            if (QAccessible::accessibleInterface(id) != child)
                continue;
            const auto at = std::find(rows.begin(), rows.end(), row);
            return at == rows.end() ? -1 : int(at - rows.begin());
        }
        return -1;
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }

private:
    const TRichView& View() const { return *static_cast<const TRichView*>(widget()); }

    mutable std::map<int, QAccessible::Id> m_rows;
};

QAccessibleInterface* RichViewFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("quillet::TRichView") && object && object->isWidgetType())
        return new TRichViewAccessible(static_cast<TRichView*>(object));
    return nullptr;
}

} // namespace

void InstallRichViewAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(RichViewFactory);
        return true;
    }();
    (void)installed;
}

} // namespace quillet
