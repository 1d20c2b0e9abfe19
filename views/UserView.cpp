#include "views/UserView.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "platform/Graphic.h"
#include "service/ClientSession.h"
#include "service/RelayApi.h"
#include "service/User_Intf.h"
#include "views/NodeRead.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"
#include "views/UsersView.h"
#include "widgets/Translation.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillet {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

QLabel* HeaderLabel(const QString& caption, QWidget* parent) {
    auto* label = new QLabel(caption, parent);
    QFont font(QStringLiteral("Arial Black"), 16);
    font.setBold(true);
    label->setFont(font);
    label->setContentsMargins(10, 10, 10, 0);
    // Names and places come from the relay: shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

const char* GenderText(const std::string& gender) {
    if (gender.empty())
        return nullptr;
    switch (gender.front()) {
    case 'f':
        return QT_TRANSLATE_NOOP("quillet", "女");
    case 'm':
        return QT_TRANSLATE_NOOP("quillet", "男");
    case 'n':
        return QT_TRANSLATE_NOOP("quillet", "性别不详");
    default:
        return nullptr;
    }
}

TUserViewer::TUserViewer(QWidget* owner, const TNode* node) : TCustomViewerFrame(owner, node) {
    resize(451, 304);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    BuildHeader();
    BuildTabs();
    layout->addWidget(pnlHeader);
    layout->addWidget(PageControl, 1);
    // Takes the room the tabs leave when they are hidden, so the header stays at the top.
    layout->addStretch(0);
    if (node)
        ShowUser(*node);
}

void TUserViewer::BuildHeader() {
    pnlHeader = new QFrame(this);
    // At least 249 high, more when its lines need it (larger fonts), never squeezed over each
    // other.
    pnlHeader->setMinimumHeight(249);
    pnlHeader->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // The picture sits in a framed panel at 31, 31; the name fills the panel under it.
    auto* pictureFrame = new QFrame(pnlHeader);
    pictureFrame->setFrameShape(QFrame::Box);
    pictureFrame->setGeometry(31, 31, 152, 171);
    imgProfile = new QLabel(pictureFrame);
    imgProfile->setGeometry(1, 1, 150, 151);
    imgProfile->setScaledContents(true);
    imgProfile->setCursor(Qt::PointingHandCursor);
    lblAccountName = new QLabel(pictureFrame);
    lblAccountName->setGeometry(1, 152, 150, 18);
    lblAccountName->setAlignment(Qt::AlignCenter);
    lblAccountName->setFont(QFont(QStringLiteral("Segoe UI"), 9));
    lblAccountName->setTextFormat(Qt::PlainText);
    imgVerified = new QLabel(pictureFrame);
    imgVerified->setGeometry(1 + 150 - 20, 1 + 151 - 16, 20, 16);
    imgVerified->setScaledContents(true);
    imgVerified->setPixmap(QPixmap(Q(ImagePath + "/verified.png")));
    imgVerified->hide();

    auto* labels = new QWidget(pnlHeader);
    auto* headerLayout = new QVBoxLayout(pnlHeader);
    headerLayout->setContentsMargins(216, 30, 30, 30);
    headerLayout->addWidget(labels);

    lblFriendsCount = HeaderLabel(tr("关注数："), labels);
    lblFollowersCount = HeaderLabel(tr("粉丝数："), labels);
    auto* descriptionPanel = new QWidget(labels);
    descriptionPanel->setFixedHeight(70);
    auto* descriptionLayout = new QHBoxLayout(descriptionPanel);
    descriptionLayout->setContentsMargins(10, 10, 10, 0);
    descriptionLayout->addWidget(new QLabel(tr("简介："), descriptionPanel), 0, Qt::AlignTop);
    mmoDescription = new QPlainTextEdit(descriptionPanel);
    mmoDescription->setReadOnly(true);
    mmoDescription->setAccessibleName(tr("简介"));
    mmoDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    descriptionLayout->addWidget(mmoDescription, 1);
    // Gender and place share one line: five lines would not fit the header's height, and the
    // last ones would be drawn over the description.
    auto* personPanel = new QWidget(labels);
    auto* personLayout = new QHBoxLayout(personPanel);
    personLayout->setContentsMargins(0, 0, 0, 0);
    personLayout->setSpacing(0);
    lblGender = HeaderLabel(QString(), personPanel);
    lblLocation = HeaderLabel(QString(), personPanel);
    personLayout->addWidget(lblGender);
    personLayout->addWidget(lblLocation);
    personLayout->addStretch(1);

    auto* stack = new QVBoxLayout(labels);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    for (QWidget* w : {static_cast<QWidget*>(lblFriendsCount),
                       static_cast<QWidget*>(lblFollowersCount), descriptionPanel, personPanel})
        stack->addWidget(w);
    stack->addStretch(1);
}

void TUserViewer::BuildTabs() {
    PageControl = new QTabWidget(this);
    tabTimeline = new QWidget;
    tabFollow = new QWidget;
    tabFollower = new QWidget;
    TimelineViewer = new TSNSViewer(tabTimeline);
    FriendsViewer = new TUsersViewer(tabFollow);
    FollowersViewer = new TUsersViewer(tabFollower);
    const std::pair<QWidget*, QWidget*> tabs[] = {
        {tabTimeline, TimelineViewer}, {tabFollow, FriendsViewer}, {tabFollower, FollowersViewer}};
    for (const auto& [tab, viewer] : tabs) {
        auto* layout = new QVBoxLayout(tab);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(viewer);
    }
    PageControl->addTab(tabTimeline, tr("微博"));
    PageControl->addTab(tabFollow, tr("关注"));
    PageControl->addTab(tabFollower, tr("粉丝"));
    PageControl->setCurrentWidget(tabTimeline);
}

void TUserViewer::ShowUser(const TNode& node) {
    // The download and the three calls below are waits: other handlers may destroy this frame,
    // clear it, show another user or change the account meanwhile. After each wait the frame
    // looks again and stops quietly when this showing is no longer current. The user is read
    // from a copy of its own, whatever the node's owner does.
    const std::uint64_t showing = ++m_showings;
    const QPointer<TUserViewer> self(this);
    const TSessionGuard account;
    const auto current = [&] { return self && m_showings == showing && account.Same(); };
    const std::unique_ptr<TNode> user = CopyNode(node);
    const TNode* n = user.get();

    pnlHeader->show();
    const std::string pictureURL = EntryText(n, "profile_image/large_url");
    std::unique_ptr<TGraphic> picture = pictureURL.empty() ? nullptr : FetchPicture(pictureURL);
    if (!current())
        return;
    imgVerified->setVisible(EntryBool(n, "verified"));
    lblAccountName->setText(Q(EntryText(n, "screen_name")));
    lblFriendsCount->setText(tr("关注数：") + QString::number(EntryInteger(n, "follow_count")));
    lblFollowersCount->setText(tr("粉丝数：") + QString::number(EntryInteger(n, "follower_count")));
    mmoDescription->setPlainText(Q(EntryText(n, "description")));
    if (picture)
        imgProfile->setPixmap(QPixmap::fromImage(ToBitmap(*picture)->Image()));
    else
        imgProfile->clear();
    picture.reset();
    if (const char* gender = GenderText(EntryText(n, "gender")))
        lblGender->setText(Translated(gender));
    lblLocation->setText(Q(EntryText(n, "location")));
    // The header is painted by the event loop that runs during the waits below.

    const std::string userID = EntryText(n, "id");
    const bool filled = FillUserTimeline(*TimelineViewer, userID);
    if (!current())
        return;
    if (!filled) {
        PageControl->hide();
        return;
    }
    PageControl->show();
    if (!FillUsers(*FriendsViewer, Friends, userID) || !current())
        return;
    FillUsers(*FollowersViewer, Followers, userID);
}

bool TUserViewer::FillUsers(TUsersViewer& viewer, TUserListCall call, const std::string& userID) {
    viewer.ClearContexts();
    const TSessionGuard account;
    if (!account.Account())
        return true;
    const TViewerGuard guard(viewer);
    const std::unique_ptr<TNodeDict> reply = call(*account.Account(), userID).Reply;
    if (!guard.Alive() || !account.Same())
        return false;
    const auto* users = dynamic_cast<const TNodeList*>(NodeEntry(reply.get(), "result"));
    for (int i = 1; users && i <= users->Count(); ++i) {
        const auto* user = dynamic_cast<const TNodeDict*>(users->GetByIndex(i));
        if (!user)
            continue;
        auto context = std::make_unique<TUsersContext>();
        context->Node->Assign(*user);
        if (!viewer.AddContext(std::move(context)) || !account.Same())
            return false;
    }
    return true;
}

void TUserViewer::ClearView() {
    ++m_showings; // a showing still waiting stops when its wait ends
    pnlHeader->hide();
    PageControl->hide();
    TimelineViewer->ClearContexts();
    FollowersViewer->ClearContexts();
    FriendsViewer->ClearContexts();
}

} // namespace quillet
