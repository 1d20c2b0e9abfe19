#pragma once

#include <QString>
#include <string_view>

class QPushButton;
class QWidget;

namespace quillet {

// UTF-8 text as a QString.
QString Q(std::string_view text);
// Screen readers name the rich views inside a page or tab after it.
void NameViews(QWidget* holder, const QString& name);
// The strip of buttons at the top of a page.
QWidget* ToolPanel(QWidget* parent, int height);
QPushButton* ToolButton(QWidget* panel, const QString& caption);

} // namespace quillet
