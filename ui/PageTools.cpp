#include "ui/PageTools.h"

#include "widgets/RichView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QWidget>

namespace quillet {

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void NameViews(QWidget* holder, const QString& name) {
    for (TRichView* view : holder->findChildren<TRichView*>())
        view->setAccessibleName(name);
}

QWidget* ToolPanel(QWidget* parent, int height) {
    auto* panel = new QWidget(parent);
    panel->setObjectName("ToolPanel");
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setFixedHeight(height);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);
    return panel;
}

QPushButton* ToolButton(QWidget* panel, const QString& caption) {
    auto* button = new QPushButton(caption, panel);
    button->setAccessibleName(caption);
    panel->layout()->addWidget(button);
    return button;
}

} // namespace quillet
