// quillet-screens RELAY_URL OUT_DIR [en]: runs the main window offscreen against a demo relay and
// saves it as PNG files: the sign-in page, the accounts page, the timeline with the composer
// open and the my-info page, a comment thread tab, a profile tab, the notifications after a poll,
// the scheduled posts listed on the timeline page, the repost dialog, and the window started
// again with the relay out of reach (offline). Sign-in goes through the relay's own pages, as the
// browser would. Last, where the bluesky reference network is installed, a window signed in to
// bluesky through a relay of its own, with its home timeline. With "en",
// the same pages in English (the times in the computer's zone), saved as en-*.png, without the
// bluesky window.

#include "core/Global.h"
#include "data/XMLObj.h"
#include "platform/MessagePump.h"
#include "plugins/PluginMgr.h"
#include "service/AccountHealth.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "tests/support/BlueskyNetwork.h"
#include "tests/support/FindControl.h"
#include "tests/support/RelayTestUtil.h"
#include "ui/AccountChooser.h"
#include "ui/AccountsPage.h"
#include "ui/ComposerPictures.h"
#include "ui/Conversation.h"
#include "ui/ExtraTabs.h"
#include "ui/FrmLogin.h"
#include "ui/FrmReply.h"
#include "ui/FrmRetweet.h"
#include "ui/InputFrame.h"
#include "ui/Main.h"
#include "ui/MergedPage.h"
#include "ui/MultiPost.h"
#include "ui/MyInfoPage.h"
#include "ui/NotifyPage.h"
#include "ui/OutboxList.h"
#include "ui/PluginPage.h"
#include "ui/ScheduleDialog.h"
#include "ui/ScheduleList.h"
#include "ui/TimelinePage.h"
#include "ui/client.h"
#include "views/CommentView.h"
#include "views/MergedView.h"
#include "views/SNSView.h"
#include "views/ViewerClasses.h"
#include "widgets/MessageBox.h"
#include "widgets/NavBar.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace quillet;
using quillet::test::Find;

namespace {

std::string g_base;
std::string g_user = "demo";
std::string g_prefix; // "en-" for the English pictures

// Through the relay's own pages, with one client keeping the form's cookie, as a browser does.
std::string SignIn(TAccount_Type type) {
    return test::SignInAt(g_base, std::string(AccountTypeNames[type]), g_user).reply;
}

void Settle() {
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
}

// Rows show their pictures when they have come: waits for them, at most ten seconds.
void WaitForPictures(QWidget& widget) {
    QList<TCustomViewer*> viewers = widget.findChildren<TCustomViewer*>();
    if (auto* self = qobject_cast<TCustomViewer*>(&widget))
        viewers.append(self);
    const auto pending = [&] {
        return std::any_of(viewers.begin(), viewers.end(),
                           [](TCustomViewer* v) { return v->PendingPictures() > 0; });
    };
    for (int i = 0; i < 1000 && pending(); ++i) {
        QThread::msleep(10);
        QApplication::processEvents();
    }
}

void Save(QWidget& form, const std::string& out, const char* name) {
    WaitForPictures(form);
    Settle();
    for (QAbstractScrollArea* area : form.findChildren<QAbstractScrollArea*>())
        area->verticalScrollBar()->setValue(0);
    Settle();
    const std::string path = out + "/" + g_prefix + name + ".png";
    if (!form.grab().save(QString::fromStdString(path)))
        throw std::runtime_error("cannot write " + path);
    std::printf("%s\n", path.c_str());
}

// The reply composer, opened with "回复" on the first comment of the open comment tab, a reply
// typed in it.
void SaveReply(TMainForm& form, const std::string& out) {
    auto* thread = form.ExtraTabs().pgExtra->currentWidget()->findChild<TCommentViewer*>();
    if (!thread || thread->innerViewer->Contexts.size() < 2)
        throw std::runtime_error("no comment in the open comment tab");
    bool saved = false;
    QTimer::singleShot(0, &form, [&] {
        if (TReplyForm* reply = form.ExtraTabs().Conversation().OpenReplyForm()) {
            reply->frmInput->reUpdateStatus->setPlainText(QStringLiteral("说得对，周末一起去！"));
            Save(*reply, out, "reply");
            saved = true;
            reply->reject();
        }
    });
    TSNSViewer* comments = thread->innerViewer;
    const TSNSButtonClick click = comments->OnSNSButtonClick;
    click(comments, btReply, static_cast<TSNSContext&>(*comments->Contexts[1]).Node.get());
    if (!saved)
        throw std::runtime_error("the reply composer did not open");
}

// alice's home timeline on the reference network, signed in with an app password on the
// bluesky page of a relay pointed at that network. Skipped, saying why, when it cannot start.
void SaveBluesky(const std::string& out) {
    std::unique_ptr<test::BlueskyNetwork> network;
    try {
        network = std::make_unique<test::BlueskyNetwork>();
    } catch (const std::exception& e) {
        std::printf("no bluesky picture: %s\n", e.what());
        return;
    }
    std::ofstream("networks.conf")
        << "[bluesky]\nadapter = real\nservice = " << network->Ready()["pds"].get<std::string>()
        << "\n";
    std::filesystem::permissions("networks.conf", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
    test::RelayProcess relay(
        test::RelayOptions({"--networks", std::filesystem::absolute("networks.conf").string()}));
    SaveConfig();
    const std::string images = std::string(QUILLET_SOURCE_DIR) + "/res/Res/Images";
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << relay.BaseUrl()
                              << "\n[Path]\nCache_Path=./Cache-bluesky\nImage_Path=" << images
                              << "\n";
    LoadConfig();
    BuildUserURLs();
    SetAuthorizationService([&](TAccount_Type type, std::string& reply) {
        const std::string password = network->Command(
            {{"op", "appPassword"}, {"user", "alice"}, {"name", "quillet-screens"}})["password"];
        reply = test::SignInAt(relay, std::string(AccountTypeNames[type]), "alice.test", password)
                    .reply;
        return 1;
    });
    TMainForm form;
    form.resize(860, 640);
    form.show();
    form.LoginBluesky->click();
    Settle();
    form.nbitemtimeline->click();
    Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
    if (Find<TSNSViewer>(form, "TimelineViewer")->Contexts.empty())
        throw std::runtime_error("the bluesky timeline stayed empty");
    Find<QPushButton>(form, "btnUpdateStatus")->click();
    Find<TFrameInput>(form, "frmUpdateStatus")
        ->reUpdateStatus->setPlainText(QString::fromUtf8(
            "A flag 🇯🇵 and a family 👨‍👩‍👧‍👦 count one each"));
    Save(form, out, "bluesky");
    SetAuthorizationService({});
}

// A window started with the relay out of reach (an address nobody listens on): the remembered
// user's kept merged timeline, marked offline with the time each account's was fetched.
void SaveOffline(const std::string& out, const std::string& images, const std::string& user) {
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n[Path]\nCache_Path=./Cache\n"
                              << "Image_Path=" << images << "\n[Data]\nUser=" << user << "\n";
    LoadConfig();
    BuildUserURLs();
    TMainForm form;
    form.resize(860, 640);
    form.show();
    if (!form.Offline())
        throw std::runtime_error("the window did not start offline");
    Settle();
    auto* page = Find<TTimelinePage>(form, "TimelinePage");
    page->pgHome->setCurrentWidget(page->MergedPage);
    while (page->MergedPage->Refreshing() || !page->MergedPage->Filled())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    Save(form, out, "offline");
}

} // namespace

int main(int argc, char** argv) {
    const bool english = argc == 4 && std::string(argv[3]) == "en";
    if (argc != 3 && !english) {
        std::fprintf(stderr, "usage: quillet-screens RELAY_URL OUT_DIR [en]\n");
        return 2;
    }
    g_base = argv[1];
    const std::string out = std::filesystem::absolute(argv[2]).string();
    std::filesystem::create_directories(out);
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "quillet-screens";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::filesystem::current_path(work);
    const std::string images = std::string(QUILLET_SOURCE_DIR) + "/res/Res/Images";
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << g_base << "\n[Path]\nCache_Path=./Cache\n"
                              << "Image_Path=" << images << "\nEmotion_Sina_Path=" << images
                              << "/Emotions/Sina\nPlugins_Path=./Plugins/\n";
    try {
        LoadConfig();
        BuildUserURLs();
        RegisterViewerClasses();
        PluginManager = std::make_unique<TPluginManager>();
        QApplication app(argc, argv);
        if (english) {
            g_prefix = "en-";
            LoadTranslations(TUiLanguage::English);
            SetShownTimeZone(TShownTimeZone::Local);
        }
        TQtMessagePump pump;
        SetMessagePump(&pump);
        SetMessageBoxService([](const QString&, const QString&, int) { return IDOK; });
        SetAuthorizationService([](TAccount_Type type, std::string& reply) {
            reply = SignIn(type);
            return 1;
        });
        std::string remembered;
        {
            TMainForm form;
            form.resize(860, 640);
            form.show();
            Save(form, out, "signin");

            form.LoginSina->click();
            Settle();
            g_user = "alice";
            form.LoginSina->click();
            g_user = "demo";
            form.LoginTwitter->click();
            Find<QTabWidget>(form, "pgManagement")->setCurrentIndex(atSina);
            Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
            Save(form, out, "accounts");

            form.nbitemtimeline->click();
            Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
            Find<QPushButton>(form, "btnUpdateStatus")->click();
            Find<TFrameInput>(form, "frmUpdateStatus")
                ->reUpdateStatus->setPlainText(
                    QStringLiteral("今天天气不错，一起去公园散步吧 #周末#"));
            Save(form, out, "timeline");

            // Two pictures attached, the second described for screen readers.
            for (const QColor colour : {QColor(70, 130, 180), QColor(240, 170, 60)}) {
                QImage picture(160, 120, QImage::Format_RGB32);
                picture.fill(colour);
                Find<TTimelinePage>(form, "TimelinePage")->ComposerPictures->AttachImage(picture);
            }
            Find<TTimelinePage>(form, "TimelinePage")
                ->ComposerPictures->findChildren<QLineEdit*>()
                .back()
                ->setText(QStringLiteral("公园里的长椅"));
            Save(form, out, "composer-pictures");
            Find<TTimelinePage>(form, "TimelinePage")->ComposerPictures->Clear();
            // The merged tab of the three accounts, two of them marked sick as a refresh that met
            // an expired token and a rate limit leaves them.
            Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(false);
            Find<TTimelinePage>(form, "TimelinePage")
                ->pgHome->setCurrentWidget(Find<TTimelinePage>(form, "TimelinePage")->MergedPage);
            Find<TTimelinePage>(form, "TimelinePage")->MergedPage->Refresh();
            TUser& user = *CurrentUser;
            const TAccount& alice = *user.GetAccount(atSina, 1);
            const TAccount& tweeter = *user.GetAccount(atTwitter, 0);
            AccountHealth().MarkExpired(
                {alice.AccountType, alice.AccountName, alice.AccountInfo.ScreenName});
            AccountHealth().MarkRateLimited(
                {tweeter.AccountType, tweeter.AccountName, tweeter.AccountInfo.ScreenName}, 900);
            Find<TTimelinePage>(form, "TimelinePage")->ShowHealth();
            Find<TAccountsPage>(form, "AccountsPage")->ShowHealth();
            Save(form, out, "merged");
            form.ShowPage(form.tabManagement);
            Find<QTabWidget>(form, "pgManagement")->setCurrentIndex(atSina);
            Find<QListWidget>(form, "lvManageSina")->setCurrentRow(1);
            Save(form, out, "accounts-sick");
            AccountHealth().Forget();
            Find<TAccountsPage>(form, "AccountsPage")->ShowHealth();
            form.nbitemtimeline->click();
            Find<TTimelinePage>(form, "TimelinePage")
                ->pgHome->setCurrentWidget(
                    Find<TTimelinePage>(form, "TimelinePage")->tabAccountHome);
            // One post to three accounts on three networks; twitter has it already.
            form.LoginFacebook->click();
            Settle();
            form.nbitemtimeline->click();
            Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(true);
            const QString both = QStringLiteral("周末一起去公园散步吧，带上相机 #周末#");
            PostStatus(*CurrentUser->GetAccount(atTwitter, 0), {.Text = both.toStdString()});
            for (QCheckBox* toggle :
                 Find<TTimelinePage>(form, "TimelinePage")->AccountChooser->Toggles())
                toggle->setChecked(!toggle->text().endsWith(QStringLiteral(" alice")));
            Find<TTimelinePage>(form, "TimelinePage")
                ->frmUpdateStatus->reUpdateStatus->setPlainText(both);
            Save(form, out, "multipost-compose");
            Find<TTimelinePage>(form, "TimelinePage")->frmUpdateStatus->btnUpdateStatusOK->click();
            while (Find<TTimelinePage>(form, "TimelinePage")->MultiPost->Sending())
                QApplication::processEvents(QEventLoop::AllEvents, 10);
            Save(form, out, "multipost-result");
            Find<TTimelinePage>(form, "TimelinePage")->ShowComposer(false);

            form.nbitemInfo->click();
            Find<TMyInfoPage>(form, "MyInfoPage")->btnUpdateMyInfoClick();
            Save(form, out, "myinfo");

            Find<QListWidget>(form, "lvManageSina")->setCurrentRow(0);
            Find<TAccountsPage>(form, "AccountsPage")->btnSetCurrentClick();
            Find<TTimelinePage>(form, "TimelinePage")->RefreshTimeline();
            TSNSContext* commented = nullptr;
            for (auto& row : Find<TSNSViewer>(form, "TimelineViewer")->Contexts) {
                auto* status = static_cast<TSNSContext*>(row.get());
                if (!commented && status->CommentCount > 0)
                    commented = status;
            }
            if (!commented)
                throw std::runtime_error("no status with comments on the timeline");
            Find<TSNSViewer>(form, "TimelineViewer")
                ->OnSNSButtonClick(Find<TSNSViewer>(form, "TimelineViewer"), btComment,
                                   commented->Node.get());
            Save(form, out, "comment");
            SaveReply(form, out);
            Find<TSNSViewer>(form, "TimelineViewer")
                ->OnSNSLinkClick(Find<TSNSViewer>(form, "TimelineViewer"), "mention", "alice");
            Save(form, out, "profile");

            Find<TNotifyPage>(form, "NotifyPage")->tmrNotifyTimer();
            form.ShowPage(form.tabNotify);
            Save(form, out, "notify");

            // Two posts kept by the relay for later, listed above the timeline.
            const QDateTime later = TScheduleDialog::Earliest().addSecs(3600);
            PostStatus(*CurrentAccount, {.Text = "周末一早提醒大家去公园散步",
                                         .ScheduledAt = TScheduleDialog::UtcText(later)});
            PostStatus(*CurrentAccount,
                       {.Text = "晚上八点直播，不见不散 #周末#",
                        .ScheduledAt = TScheduleDialog::UtcText(later.addSecs(5 * 3600))});
            form.nbitemtimeline->click();
            Find<TTimelinePage>(form, "TimelinePage")->ScheduleList->Refresh();
            Save(form, out, "schedule");

            // The outbox: a post the relay refused (too long for the network), and one written
            // while the relay could not be reached.
            {
                TTimelinePage& page = *Find<TTimelinePage>(form, "TimelinePage");
                const std::string account = "sina:" + CurrentAccount->AccountName;
                std::string tooLong;
                while (QString::fromStdString(tooLong).size() <= 140)
                    tooLong += "周末去公园散步，顺便拍几张银杏叶的照片。";
                page.OutboxList->Queue(account, {.Text = tooLong});
                page.OutboxList->SendNow();
                const std::string relay = IntfSmartURL;
                IntfSmartURL = "http://127.0.0.1:1/intf/smart";
                page.ShowComposer(true);
                page.AccountChooser->Choose({account});
                page.frmUpdateStatus->reUpdateStatus->setPlainText(
                    QStringLiteral("地铁里没有信号，这条先放进发件箱"));
                page.frmUpdateStatus->btnUpdateStatusOK->click();
                page.ShowComposer(false);
                Save(form, out, "outbox");
                IntfSmartURL = relay;
                for (const TOutboxEntry& entry : std::vector(page.OutboxList->Outbox()->Entries()))
                    page.OutboxList->Cancel(entry.Key);
            }

            TRetweetForm repost;
            repost.SetText(QStringLiteral("转发：今天天气不错，一起去公园散步吧 #周末#"));
            repost.show();
            Save(repost, out, "repost");
            repost.close();

            // The sample plug-in installed from the plug-in page, as a user would.
            SetOpenFileService([](QWidget*, const QString&, const QString&) {
                return QStringLiteral(QUILLET_SAMPLE_PLUGIN);
            });
            form.nbitemPluginManage->click();
            Find<QPushButton>(form, "btnInstallPlugin")->click();
            Save(form, out, "plugins");
            remembered = CurrentUser->ID;
        }
        SaveOffline(out, images, remembered);
        if (!english)
            SaveBluesky(out);
        PluginManager.reset();
        SetMessagePump(nullptr);
        UnregisterViewerClasses();
        SaveConfig();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillet-screens: %s\n", e.what());
        return 1;
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(work);
    return 0;
}
