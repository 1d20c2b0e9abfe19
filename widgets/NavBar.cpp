#include "widgets/NavBar.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace quillet {

TNavBarItem::TNavBarItem(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
    setObjectName("NavBarItem");
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(caption);
    connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick)
            OnClick();
    });
}

void TNavBarItem::SetCaption(const QString& caption) {
    setText(caption);
    setAccessibleName(caption);
}

TNavBarGroup::TNavBarGroup(const QString& caption, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(0);
    m_header = new QToolButton(this);
    m_header->setObjectName("NavBarGroupHeader");
    m_header->setText(caption);
    m_header->setAccessibleName(caption);
    m_header->setCheckable(true);
    m_header->setChecked(true);
    m_header->setArrowType(Qt::DownArrow);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(m_header);
    m_body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    layout->addWidget(m_body);
    connect(m_header, &QToolButton::toggled, this, &TNavBarGroup::SetExpanded);
}

TNavBarItem* TNavBarGroup::AddItem(const QString& caption, std::function<void()> onClick) {
    auto* item = new TNavBarItem(caption, m_body);
    item->OnClick = std::move(onClick);
    m_bodyLayout->addWidget(item);
    Items.push_back(item);
    return item;
}

QString TNavBarGroup::Caption() const {
    return m_header->text();
}

bool TNavBarGroup::Expanded() const {
    return !m_body->isHidden();
}

void TNavBarGroup::SetExpanded(bool expanded) {
    m_header->setChecked(expanded);
    m_header->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_body->setVisible(expanded);
}

TNavBar::TNavBar(QWidget* parent) : QWidget(parent) {
    setObjectName("NavBar");
    setAttribute(Qt::WA_StyledBackground);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(4, 4, 4, 4);
    m_layout->setSpacing(2);
    m_layout->addStretch(1);
}

TNavBarGroup* TNavBar::AddGroup(const QString& caption) {
    auto* group = new TNavBarGroup(caption, this);
    // Before the closing stretch, so groups stack at the top.
    m_layout->insertWidget(m_layout->count() - 1, group);
    Groups.push_back(group);
    return group;
}

} // namespace quillet
