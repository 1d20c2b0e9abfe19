#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <vector>

class QToolButton;
class QVBoxLayout;

namespace quillet {

// One entry of a navigation group: a flat button whose click runs OnClick.
class TNavBarItem : public QPushButton {
    Q_OBJECT
public:
    TNavBarItem(const QString& caption, QWidget* parent);

    QString Caption() const { return text(); }
    // The caption is also the name assistive technology reads.
    void SetCaption(const QString& caption);

    std::function<void()> OnClick;
};

// A group with a caption that folds its items away when clicked.
class TNavBarGroup : public QWidget {
    Q_OBJECT
public:
    TNavBarGroup(const QString& caption, QWidget* parent);

    TNavBarItem* AddItem(const QString& caption, std::function<void()> onClick);
    QString Caption() const;
    bool Expanded() const;
    void SetExpanded(bool expanded);

    std::vector<TNavBarItem*> Items;

private:
    QToolButton* m_header;
    QWidget* m_body;
    QVBoxLayout* m_bodyLayout;
};

// The navigation bar: groups with captions and items, top to bottom; groups and items can be
// hidden.
class TNavBar : public QWidget {
    Q_OBJECT
public:
    explicit TNavBar(QWidget* parent = nullptr);

    TNavBarGroup* AddGroup(const QString& caption);

    std::vector<TNavBarGroup*> Groups;

private:
    QVBoxLayout* m_layout;
};

} // namespace quillet
