// The window in English: every page drawn with the English translation loaded keeps no Chinese
// character in its own texts; with Chinese loaded the texts are as written.

#include "tests/support/FindControl.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/FrmRetweet.h"
#include "ui/PluginPage.h"
#include "ui/Refusal.h"
#include "ui/client.h"
#include "views/ViewerClasses.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabBar>
#include <QTableWidget>
#include <set>

namespace quillet::test {
namespace {

bool HasChinese(const QString& text) {
    static const QRegularExpression chinese(
        QStringLiteral("[\\x{2E80}-\\x{9FFF}\\x{F900}-\\x{FAFF}\\x{FF00}-\\x{FFEF}]"));
    return text.contains(chinese);
}

// One text a person sees or a screen reader reads, with where it was found.
struct TShownText {
    QString text;
    std::string where;
};

// The client's own texts in root and every widget under it, shown or not: captions, labels, tool
// tips, titles, tab, header and list-box texts and accessible names. The rows of the rich views
// are the relay's content and are not read (their names are), nor the texts of the widgets in
// relayContent (names and places from the relay).
std::vector<TShownText> OwnTexts(QWidget* root, const std::set<const QWidget*>& relayContent) {
    std::vector<TShownText> texts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const std::string where =
            std::string(w->metaObject()->className()) + ":" + w->objectName().toStdString();
        const auto add = [&](const QString& text) {
            if (!text.isEmpty())
                texts.push_back({text, where});
        };
        add(w->accessibleName());
        add(w->accessibleDescription());
        add(w->toolTip());
        if (w->isWindow())
            add(w->windowTitle());
        if (relayContent.contains(w))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w))
            add(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            add(button->text());
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            add(edit->placeholderText());
        if (auto* combo = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i)
                add(combo->itemText(i));
        if (auto* bar = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < bar->count(); ++i) {
                add(bar->tabText(i));
                add(bar->tabToolTip(i));
            }
        if (auto* table = qobject_cast<QTableWidget*>(w))
            for (int i = 0; i < table->columnCount(); ++i)
                if (const QTableWidgetItem* header = table->horizontalHeaderItem(i))
                    add(header->text());
    }
    return texts;
}

class LanguageTest : public SignedInTest {
protected:
    void SetUp() override {
        RegisterViewerClasses();
        SignedInTest::SetUp();
    }
    void TearDown() override {
        RemoveTranslations();
        SignedInTest::TearDown();
        UnregisterViewerClasses();
    }

    // Draws every page, the extension tabs and the repost dialog as the demo user and gathers
    // the texts of each.
    std::vector<TShownText> DrawEveryPage() {
        std::vector<TShownText> all;
        TMainForm& form = Open();
        form.show();
        // The widgets showing the relay's words, once they are there.
        std::set<const QWidget*> relayContent;
        const auto gather = [&](QWidget* root) {
            ProcessPending();
            for (TShownText& t : OwnTexts(root, relayContent))
                all.push_back(std::move(t));
        };
        gather(&form); // the sign-in page
        SignIn(form.LoginSina);
        relayContent.insert(form.lblAccountName);
        form.nbitemtimeline->click();
        Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
        Find<QPushButton>(form, "btnUpdateStatus")->click();
        gather(&form);
        for (QAbstractButton* item :
             {form.nbitemmanage, form.nbitemNotify, form.nbitemInfo, form.nbitemPluginManage}) {
            item->click();
            gather(&form);
        }
        form.NotifyPage().tmrNotifyTimer();
        gather(&form);
        Find<TMyInfoPage>(form, "MyInfoPage")->btnUpdateMyInfoClick();
        const TUserViewer& me = *Find<TUserViewer>(form, "MyInfoViewer");
        EXPECT_FALSE(me.pnlHeader->isHidden());
        relayContent.insert({me.lblAccountName, me.lblLocation});
        gather(&form);

        // The comment tab of a status by a user with a Latin name (the tab is named after the
        // author), then a profile tab.
        TSNSViewer& timeline = *Find<TSNSViewer>(form, "TimelineViewer");
        const TSNSContext* status = nullptr;
        for (const auto& context : timeline.Contexts) {
            const auto& row = static_cast<const TSNSContext&>(*context);
            if (row.CommentCount > 0 && !HasChinese(QString::fromStdString(row.User.ScreenName)))
                status = &row;
        }
        EXPECT_NE(status, nullptr);
        if (status)
            timeline.OnSNSButtonClick(&timeline, btComment, status->Node.get());
        timeline.OnSNSLinkClick(&timeline, "mention", "bob");
        auto* profile = form.ExtraTabs().pgExtra->currentWidget()->findChild<TUserViewer*>();
        EXPECT_NE(profile, nullptr);
        EXPECT_EQ(form.ExtraTabs().pgExtra->count(), 2);
        if (profile)
            relayContent.insert({profile->lblAccountName, profile->lblLocation});
        gather(&form);

        TRetweetForm repost;
        repost.show();
        relayContent.insert(repost.cbAccountName);
        gather(&repost);
        return all;
    }
};

TEST_F(LanguageTest, InEnglishNoPageKeepsAChineseText) {
    ASSERT_TRUE(LoadTranslations(TUiLanguage::English));
    const std::vector<TShownText> texts = DrawEveryPage();
    std::set<std::string> chinese;
    std::set<QString> seen;
    for (const TShownText& t : texts) {
        seen.insert(t.text);
        if (HasChinese(t.text))
            chinese.insert(t.where + " \"" + t.text.toStdString() + "\"");
    }
    EXPECT_TRUE(chinese.empty()) << ::testing::PrintToString(chinese);
    // Every page was reached: a text of each is there, in English.
    for (const char* text : {"Sign in", "Refresh", "New status", "Post", "Make current account",
                             "Remember sign-in", "Install plug-in", "&Network:", "Following",
                             "Statuses", "Language", "(from the next start)"})
        EXPECT_TRUE(seen.contains(text)) << text;
    // The messages the window gave meanwhile (signed in) are English too.
    ASSERT_FALSE(m_asked.empty());
    for (const Asked& asked : m_asked)
        EXPECT_FALSE(HasChinese(asked.text + asked.caption)) << asked.text.toStdString();
    // Qt's own buttons speak English.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "Cancel");
}

TEST_F(LanguageTest, InChineseThePagesKeepTheirTexts) {
    ASSERT_TRUE(LoadTranslations(TUiLanguage::Chinese));
    std::set<QString> seen;
    for (const TShownText& t : DrawEveryPage())
        seen.insert(t.text);
    for (const char* text :
         {"登录", "刷新", "发博", "发表", "设置为当前账号", "记住登录状态", "安装应用",
          "网络(&N)：", "关注", "微博", "界面语言", "（下次启动时生效）"})
        EXPECT_TRUE(seen.contains(QString::fromUtf8(text))) << text;
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "取消");
}

// A refusal the client knows is said in the client's words, the relay's own text beneath as a
// detail; one it does not know is a general refusal with the same detail.
TEST_F(LanguageTest, RefusalsAreTheClientsOwnWordsInEnglish) {
    ASSERT_TRUE(LoadTranslations(TUiLanguage::English));
    EXPECT_EQ(RefusalMessage("no such user: nobody"),
              "This user cannot be found.\r\n(The server said: no such user: nobody)");
    EXPECT_EQ(RefusalMessage("too many requests"),
              "Oops, too many requests. Please try again later!\r\n(The server said: too many "
              "requests)");
    EXPECT_EQ(RefusalMessage("the network is down %1"),
              "The server refused this request.\r\n(The server said: the network is down %1)");
    EXPECT_EQ(RefusalMessage(""), "The server refused this request.");
}

// The language choice on the my-info page writes [UI] Language for the next start.
TEST_F(LanguageTest, TheMyInfoChoiceWritesTheSettingForTheNextStart) {
    TMainForm& form = Open();
    SignIn(form.LoginSina);
    form.nbitemInfo->click();
    auto* choice = Find<QComboBox>(form, "cbLanguage");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->currentIndex(), 0); // Chinese unless Main.INI says otherwise
    const std::vector<std::pair<int, std::string>> choices = {{1, "en"}, {2, "auto"}, {0, "zh"}};
    for (const auto& [index, setting] : choices) {
        choice->setCurrentIndex(index);
        emit choice->activated(index);
        EXPECT_EQ(IniFile->ReadString("UI", "Language", "<none>"), setting);
        EXPECT_EQ(TIniFile("Main.INI").ReadString("UI", "Language", "<none>"), setting);
    }
    IniFile->WriteString("UI", "Language", "en");
    IniFile->WriteString("UI", "TimeZone", "beijing");
    EXPECT_EQ(ConfiguredLanguage(), TUiLanguage::English);
    EXPECT_EQ(ShownTimeZone(), TShownTimeZone::Beijing);
    IniFile->DeleteKey("UI", "TimeZone");
    EXPECT_EQ(ConfiguredLanguage(), TUiLanguage::English);
    EXPECT_EQ(ShownTimeZone(), TShownTimeZone::Local);
    SetShownTimeZone(TShownTimeZone::Beijing);
}

} // namespace
} // namespace quillet::test
