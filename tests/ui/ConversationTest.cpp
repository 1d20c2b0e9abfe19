// Replies, likes and favourites from the window, against the demo relay; the scripted server
// holds an answer back where a test acts while the window waits.
#include "ui/Conversation.h"

#include "service/ClientSession.h"
#include "tests/support/FindControl.h"
#include "tests/ui/MainFormFixture.h"
#include "ui/FrmReply.h"
#include "views/CommentView.h"
#include "views/NodeRead.h"
#include "views/ViewerClasses.h"

#include <QTest>
#include <algorithm>
#include <functional>

namespace quillet::test {

namespace {

class ConversationTest : public ScriptedTest {
protected:
    void SetUp() override {
        RegisterViewerClasses();
        ScriptedTest::SetUp();
    }
    void TearDown() override {
        ScriptedTest::TearDown();
        UnregisterViewerClasses();
    }

    // Signed in at sina (and twitter when asked, sina current), the home timeline filled.
    TMainForm& SignedIn(bool twitterToo = false) {
        TMainForm& form = Open();
        if (twitterToo)
            SignIn(form.LoginTwitter);
        SignIn(form.LoginSina);
        MakeCurrent(form, atSina);
        Find<QTimer>(form, "tmrNotify")->stop();
        form.nbitemtimeline->click();
        Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
        EXPECT_FALSE(Timeline().Contexts.empty());
        m_asked.clear();
        return form;
    }
    static void MakeCurrent(TMainForm& form, TAccount_Type type) {
        Find<TAccountsPage>(form, "AccountsPage")->ClearOtherAccountSelections(type);
        Find<TAccountsPage>(form, "AccountsPage")->AccountListView(type)->setCurrentRow(0);
        Find<QPushButton>(form, "btnSetCurrent")->click();
    }

    TSNSViewer& Timeline() { return *Find<TTimelinePage>(*m_form, "TimelinePage")->TimelineViewer; }
    static TSNSContext& Row(TSNSViewer& viewer, size_t index) {
        return static_cast<TSNSContext&>(*viewer.Contexts.at(index));
    }
    // As the viewer dispatches a click: through a copy of its handler, since the viewer may go
    // while the handler waits.
    static void Click(TSNSViewer& viewer, TreButtonTypeElement button, size_t row) {
        const TSNSButtonClick handler = viewer.OnSNSButtonClick;
        handler(&viewer, button, Row(viewer, row).Node.get());
    }
    // The first timeline row with comments.
    size_t CommentedRow() {
        for (size_t i = 0; i < Timeline().Contexts.size(); ++i)
            if (Row(Timeline(), i).CommentCount > 0)
                return i;
        ADD_FAILURE() << "no status with comments";
        return 0;
    }
    // The caption the row's link of Button is drawn with.
    static QString Drawn(TSNSViewer& viewer, size_t row, TreButtonTypeElement button) {
        const TRVDocument& cell = viewer.Table->Cell(int(row), 0);
        for (int i = 0; i < cell.ItemCount(); ++i)
            if (TagText(cell.Item(i).Tag) == ButtonTag(button, int(row)))
                return cell.Item(i).Text;
        return "<none>";
    }

    // Runs Act on the reply composer once it is open, while Click waits for it.
    void WithComposer(const std::function<void(TReplyForm&)>& act) {
        QTimer::singleShot(0, m_form.get(), [this, act] {
            TReplyForm* form = m_form->ExtraTabs().Conversation().OpenReplyForm();
            if (!form) {
                ADD_FAILURE() << "no reply composer open";
                return;
            }
            act(*form);
            if (form == m_form->ExtraTabs().Conversation().OpenReplyForm() && form->isVisible())
                form->reject();
        });
    }

    // The texts of the notifications waiting for a sina user, asked at the relay as that user.
    std::vector<std::string> Notifications(const std::string& screenName) {
        const auto who = SignInAt(*m_relay, "sina", screenName);
        const std::string reply =
            HttpGet(m_relay->BaseUrl() +
                    "/intf/smart?sns=sina&category=notify&access_token=" + UrlEncode(who.token))
                .body;
        std::vector<std::string> texts;
        const std::string open = "<notify type=\"dict\"><text type=\"str\">";
        for (size_t at = reply.find(open); at != std::string::npos; at = reply.find(open, at + 1)) {
            const size_t start = at + open.size();
            texts.push_back(reply.substr(start, reply.find('<', start) - start));
        }
        return texts;
    }
};

size_t CountWith(const std::vector<std::string>& texts, const std::string& part) {
    return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(part) != std::string::npos;
    }));
}

TEST_F(ConversationTest, AReplyToACommentShowsInTheTabAndBothAuthorsAreToldOnce) {
    TMainForm& form = SignedIn();
    // A thread of someone else's status with a comment by a third person, both signing in
    // with plain names.
    const auto plain = [](const std::string& name) {
        return name != "demo" && std::all_of(name.begin(), name.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               });
    };
    size_t statusRow = 0, commentRow = 0;
    TCommentViewer* thread = nullptr;
    std::string author, answered;
    for (size_t i = 0; i < Timeline().Contexts.size() && !commentRow; ++i) {
        author = Row(Timeline(), i).User.ScreenName;
        if (Row(Timeline(), i).CommentCount == 0 || !plain(author))
            continue;
        Click(Timeline(), btComment, i);
        thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
        ASSERT_NE(thread, nullptr);
        for (size_t c = 1; c < thread->innerViewer->Contexts.size() && !commentRow; ++c) {
            answered = Row(*thread->innerViewer, c).User.ScreenName;
            if (plain(answered) && answered != author) {
                statusRow = i;
                commentRow = c;
            }
        }
    }
    ASSERT_NE(commentRow, 0u) << "no thread with a comment by a third person";
    TSNSViewer& comments = *thread->innerViewer;
    const size_t rows = comments.Contexts.size();
    // The demo's own notifications are taken first, so only the reply's are counted below.
    Notifications(author);
    Notifications(answered);

    const std::string text = "回复测试：说得对 #1";
    QString quote, counter;
    WithComposer([&](TReplyForm& reply) {
        quote = reply.lblQuote->text();
        counter = reply.frmInput->lblWordCount->text();
        reply.frmInput->reUpdateStatus->setPlainText(QString::fromStdString(text));
        reply.frmInput->btnUpdateStatusOK->click();
    });
    Click(comments, btReply, commentRow);

    EXPECT_TRUE(quote.startsWith(QString::fromStdString("回复 @" + answered + "：")));
    EXPECT_EQ(counter, "140/140");
    EXPECT_TRUE(m_asked.empty()) << m_asked.front().text.toStdString();
    ASSERT_EQ(comments.Contexts.size(), rows + 1);
    EXPECT_EQ(EntryText(Row(comments, rows).Node.get(), "text/text"), text);
    EXPECT_EQ(Row(comments, rows).User.ScreenName, "demo");
    EXPECT_EQ(Row(comments, rows).Buttons, TreButtonType{btReply});
    EXPECT_EQ(form.PageControl->currentWidget(), form.tabExtra);

    // A thread fetched afresh holds it as well.
    form.ExtraTabs().CloseAll();
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    Click(Timeline(), btComment, statusRow);
    thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->innerViewer->Contexts.size(), rows + 1);
    EXPECT_EQ(Row(Timeline(), statusRow).CommentCount, int(rows));

    // The status's author and the answered comment's are each told once.
    EXPECT_EQ(CountWith(Notifications(author), "demo 评论了你的微博：" + text), 1u);
    EXPECT_EQ(CountWith(Notifications(answered), "demo 回复了你的评论：" + text), 1u);
    EXPECT_TRUE(Notifications(author).empty());
}

TEST_F(ConversationTest, TheComposerKeepsItsDraftAndRefusesTooLongAndAnotherAccount) {
    TMainForm& form = SignedIn(true);
    const size_t statusRow = CommentedRow();
    Click(Timeline(), btComment, statusRow);
    auto* thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    TSNSViewer& comments = *thread->innerViewer;
    const size_t rows = comments.Contexts.size();
    ASSERT_GE(rows, 2u);
    const size_t target = 1;

    // Closed unsent: the text comes back the next time. Each control has a name for screen
    // readers and takes the focus from the keyboard; the editor has it first.
    WithComposer([](TReplyForm& reply) {
        EXPECT_EQ(reply.focusWidget(), reply.frmInput->reUpdateStatus);
        EXPECT_FALSE(reply.lblQuote->accessibleName().isEmpty());
        for (QWidget* control : std::initializer_list<QWidget*>{
                 reply.frmInput->reUpdateStatus, reply.frmInput->btnUpdateStatusCancel,
                 reply.frmInput->btnUpdateStatusOK}) {
            EXPECT_FALSE(control->accessibleName().isEmpty())
                << control->objectName().toStdString();
            EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus);
        }
        reply.frmInput->reUpdateStatus->setPlainText("留着下次发");
    });
    Click(comments, btReply, target);
    QString kept;
    WithComposer([&](TReplyForm& reply) { kept = reply.frmInput->Text(); });
    Click(comments, btReply, target);
    EXPECT_EQ(kept, "留着下次发");

    // Over the network's limit: refused with the composer's words, nothing sent.
    WithComposer([](TReplyForm& reply) {
        reply.frmInput->reUpdateStatus->setPlainText(QString(141, QChar(u'字')));
        reply.frmInput->btnUpdateStatusOK->click();
        EXPECT_TRUE(reply.isVisible());
    });
    Click(comments, btReply, target);
    EXPECT_EQ(Texts(), std::vector<QString>{"字数超出限制！"});

    // Another account made current while the composer is open: the reply is not sent through it.
    m_asked.clear();
    WithComposer([&](TReplyForm& reply) {
        MakeCurrent(form, atTwitter);
        reply.frmInput->reUpdateStatus->setPlainText("不该发出");
        reply.frmInput->btnUpdateStatusOK->click();
    });
    Click(comments, btReply, target);
    EXPECT_EQ(Texts(), std::vector<QString>{"账号已切换，回复没有发送。"});
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    MakeCurrent(form, atSina);
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    Click(Timeline(), btComment, statusRow);
    thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->innerViewer->Contexts.size(), rows);

    // The account switched while the reply is on its way: it went through the account it was
    // written for; the composer closes, and no tab of that account stays open.
    const std::string relay = IntfSmartURL;
    UseScriptedServer();
    m_server.Push({200, "<reply><id type=\"str\">77</id></reply>", "text/xml; charset=utf-8", 400});
    m_asked.clear();
    bool closed = false;
    WithComposer([&](TReplyForm& reply) {
        reply.frmInput->reUpdateStatus->setPlainText("切换中发出");
        QTimer::singleShot(100, &form, [&] { MakeCurrent(form, atTwitter); });
        reply.frmInput->btnUpdateStatusOK->click();
        closed = !reply.isVisible();
    });
    Click(*thread->innerViewer, btReply, 1);
    IntfSmartURL = relay;
    EXPECT_TRUE(closed);
    EXPECT_EQ(m_server.RequestCount(), 1);
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_EQ(form.ExtraTabs().pgExtra->count(), 0);
    EXPECT_TRUE(m_asked.empty());

    // Twitter keeps no threads: "回复" on its status shows the status with the reply under it.
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    ASSERT_FALSE(Timeline().Contexts.empty());
    ASSERT_TRUE(Row(Timeline(), 0).Buttons.Contains(btReply));
    WithComposer([](TReplyForm& reply) {
        reply.frmInput->reUpdateStatus->setPlainText("twitter reply");
        reply.frmInput->btnUpdateStatusOK->click();
    });
    Click(Timeline(), btReply, 0);
    EXPECT_TRUE(m_asked.empty());
    auto* tweet = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    ASSERT_NE(tweet, nullptr);
    ASSERT_EQ(tweet->innerViewer->Contexts.size(), 2u);
    EXPECT_EQ(Row(*tweet->innerViewer, 0).ID, Row(Timeline(), 0).ID);
    EXPECT_EQ(EntryText(Row(*tweet->innerViewer, 1).Node.get(), "text/text"), "twitter reply");
}

TEST_F(ConversationTest, LikeAndFavouriteToggleAtOnceAndTheRelayCounts) {
    TMainForm& form = SignedIn();
    const std::string id = Row(Timeline(), 0).ID;
    const int likes = Row(Timeline(), 0).GoodCount;
    const QString liked = QString::fromStdString(CountCaption("已赞", likes + 1));
    const QString unliked = QString::fromStdString(CountCaption("赞", likes));

    Click(Timeline(), btGood, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btGood), liked);
    EXPECT_TRUE(Row(Timeline(), 0).Liked);
    // The relay counted it: a refresh shows its number (the state is not in timelines).
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    ASSERT_EQ(Row(Timeline(), 0).ID, id);
    EXPECT_EQ(Row(Timeline(), 0).GoodCount, likes + 1);

    // Liked again from a fresh row: the relay says it counts once, and the row follows it.
    Click(Timeline(), btGood, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btGood), liked);
    Click(Timeline(), btGood, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btGood), unliked);
    EXPECT_FALSE(Row(Timeline(), 0).Liked);

    Click(Timeline(), btFavor, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btFavor), "已收藏");
    Click(Timeline(), btFavor, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btFavor), "收藏");
    EXPECT_TRUE(m_asked.empty());
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    EXPECT_EQ(Row(Timeline(), 0).GoodCount, likes);
}

TEST_F(ConversationTest, AMarkIsTakenBackWhenRefusedAndLeftAloneWhenItsRowWent) {
    TMainForm& form = SignedIn(true);
    const int likes = Row(Timeline(), 0).GoodCount;
    const QString before = Drawn(Timeline(), 0, btGood);
    const std::string relay = IntfSmartURL;
    UseScriptedServer();

    // Refused: drawn at once, taken back with the window's words for the refusal. A second
    // click while the first waits sends nothing.
    m_server.Push({200, "<reply><_error type=\"str\">no such status</_error></reply>",
                   "text/xml; charset=utf-8", 400});
    QString during;
    QTimer::singleShot(100, &form, [&] {
        during = Drawn(Timeline(), 0, btGood);
        Click(Timeline(), btGood, 0);
    });
    Click(Timeline(), btGood, 0);
    EXPECT_EQ(during, QString::fromStdString(CountCaption("已赞", likes + 1)));
    EXPECT_EQ(m_server.RequestCount(), 1);
    EXPECT_EQ(Drawn(Timeline(), 0, btGood), before);
    EXPECT_EQ(Row(Timeline(), 0).GoodCount, likes);
    ASSERT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(m_asked[0].text.startsWith("找不到这条微博"));
    EXPECT_TRUE(m_asked[0].text.contains("no such status"));

    // The account is switched while the like waits: the old timeline's rows are gone, and the
    // answer touches nothing.
    m_asked.clear();
    m_server.Push({200,
                   "<reply><id type=\"str\">1</id><good_count type=\"int\">9</good_count>"
                   "<liked type=\"bool\">True</liked></reply>",
                   "text/xml; charset=utf-8", 400});
    QTimer::singleShot(100, &form, [&] { MakeCurrent(form, atTwitter); });
    Click(Timeline(), btGood, 0);
    EXPECT_EQ(CurrentAccount->AccountType, atTwitter);
    EXPECT_TRUE(Timeline().Contexts.empty());
    EXPECT_TRUE(m_asked.empty());

    // A relay that cannot be reached: the row goes back and the failure is shown.
    IntfSmartURL = relay;
    MakeCurrent(form, atSina);
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    m_asked.clear();
    IntfSmartURL = "http://127.0.0.1:9/intf/smart";
    Click(Timeline(), btFavor, 0);
    EXPECT_EQ(Drawn(Timeline(), 0, btFavor), "收藏");
    EXPECT_FALSE(Row(Timeline(), 0).Favourited);
    EXPECT_FALSE(m_asked.empty());
    IntfSmartURL = relay;
}

} // namespace

} // namespace quillet::test
