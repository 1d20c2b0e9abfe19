/*
 * Offers three interface languages in a list. The list starts on the entry whose value matches
 * [UI] Language in IniFile, read as "zh" when it is unset or IniFile is null. A choice writes the
 * matching value back at once, and the write runs through TMainForm::Handler, which passes any
 * exception to the application's handler.
 */
#include "ui/LanguageChoice.h"

#include "core/Global.h"
#include "platform/IniFile.h"
#include "ui/Main.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <array>
#include <string_view>

namespace quillet {

namespace {

// The values of [UI] Language, in the order of the list.
constexpr std::array<std::string_view, 3> LanguageSettings = {"zh", "en", "auto"};

} // namespace

TLanguageChoice::TLanguageChoice(QWidget* parent) : QWidget(parent) {
    setObjectName("LanguageChoice");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(tr("界面语言(&L)："), this);
    cbLanguage = new QComboBox(this);
    cbLanguage->setObjectName("cbLanguage");
    // These items must stay in the same order as LanguageSettings, since a position picks the
    // value written.
    cbLanguage->addItems({tr("中文"), tr("英文"), tr("跟随系统")});
    cbLanguage->setAccessibleName(tr("界面语言"));
    cbLanguage->view()->setAccessibleName(cbLanguage->accessibleName()); // its pop-up list
    label->setBuddy(cbLanguage);
    layout->addWidget(label);
    layout->addWidget(cbLanguage);
    layout->addWidget(new QLabel(tr("（下次启动时生效）"), this));
    const std::string setting = IniFile ? IniFile->ReadString("UI", "Language", "zh") : "zh";
    // An unknown value leaves the first entry selected.
    for (std::size_t i = 0; i < LanguageSettings.size(); ++i)
        if (LanguageSettings[i] == setting)
            cbLanguage->setCurrentIndex(int(i));
    // activated fires only when the user makes a choice, not for setCurrentIndex above, so opening
    // the page writes nothing.
    connect(cbLanguage, &QComboBox::activated, this,
            [this](int index) { TMainForm::Handler([this, index] { Chosen(index); })(); });
}

void TLanguageChoice::Chosen(int index) {
    if (!IniFile || index < 0 || index >= int(LanguageSettings.size()))
        return;
    IniFile->WriteString("UI", "Language", LanguageSettings[std::size_t(index)]);
}

} // namespace quillet
