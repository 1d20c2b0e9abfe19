#include "ui/FrmLogin.h"

#include "net/web_connect.h"
#include "widgets/Browser.h"
#include "widgets/MainHelper.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <array>
#include <exception>
#include <optional>
#include <utility>

namespace quillet {

namespace {

constexpr std::string_view StatusPanelCaption = "糟糕！服务器连接不上…请您重新登录吧！";

TAuthorizationService& AuthorizationService() {
    static TAuthorizationService service;
    return service;
}

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* CreateStatusPanel(QWidget* parent) {
    auto* panel = new QLabel(FromUtf8(StatusPanelCaption), parent);
    panel->setFixedHeight(25);
    panel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    panel->setAutoFillBackground(true);
    panel->setBackgroundRole(QPalette::Base);
    QFont font(QStringLiteral("Segoe UI"));
    font.setPixelSize(13);
    panel->setFont(font);
    panel->hide();
    return panel;
}

} // namespace

TLoginForm::TLoginForm(QWidget* owner, const std::string& start)
    : QDialog(owner), StatusPanel(CreateStatusPanel(this)), WBLogin(CreateBrowser(this).release()) {
    setWindowTitle(QStringLiteral("登录"));
    WBLogin->setAccessibleName(QStringLiteral("登录页面"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(StatusPanel);
    layout->addWidget(WBLogin, 1);
    resize(516, 378);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // The handler does not catch; what it throws goes where every handler's exceptions go.
    connect(WBLogin, &TCustomBrowser::DownloadComplete, this, [this] {
        try {
            WBLoginDownloadComplete();
        } catch (...) {
            HandleApplicationException(std::current_exception());
        }
    });
    // No earlier Facebook sign-in may be reused: its cookies, history and pages go first.
    if (start.find("facebook") != std::string::npos)
        PurgeCache("facebook");
    StartURL = start;
    WBLogin->Navigate(QString::fromStdString(start));
}

void TLoginForm::PurgeCache(const std::string& text) {
    quillet::PurgeCache(IECache, text);
}

void TLoginForm::done(int result) {
    m_closed = true;
    QDialog::done(result);
}

void TLoginForm::WBLoginDownloadComplete() {
    if (m_closed)
        return;
    // Reading the page and asking the relay both wait: the dialog may be closed or gone after
    // each wait, and then the page's answer (or its failure) is dropped.
    const QPointer<TLoginForm> self(this);
    const auto gone = [&] { return !self || m_closed; };
    const auto guarded = [&](const auto& read) -> std::optional<std::string> {
        try {
            std::string text = read();
            return gone() ? std::nullopt : std::optional(std::move(text));
        } catch (...) {
            if (gone())
                return std::nullopt;
            throw;
        }
    };
    const std::string base = StripQuery(WBLogin->LocationURL().toStdString());
    std::string reply;
    if (base == TwitterAuthorizeURL) {
        const auto html = guarded([&] { return BrowserBodyHTML(*WBLogin); });
        if (!html)
            return;
        const std::string pin = ExtractPIN(*html);
        if (pin.empty())
            return;
        const auto answer =
            guarded([&] { return RequestText(IntfTwitterURL + "/callback?pincode=" + pin); });
        if (!answer)
            return;
        reply = *answer;
    }
    if (base == UserLoginURL) {
        const auto text = guarded([&] { return BrowserBodyText(*WBLogin); });
        if (!text)
            return;
        reply = *text;
    }
    if (reply.find("_error") != std::string::npos) {
        StatusPanel->show();
        WBLogin->Navigate(QString::fromStdString(StartURL));
        return;
    }
    if (reply.empty())
        return;
    ReplyText = reply;
    done(QDialog::Accepted);
}

int OpenAuthorization(TAccount_Type type, std::string& replyText) {
    if (const TAuthorizationService& service = AuthorizationService())
        return service(type, replyText);
    // Without the browser module there is no dialog to show: the reason instead of a failure.
    if (const std::optional<QString> reason = BrowserUnavailable()) {
        ShowWarning(*reason);
        return 2;
    }
    const std::array<const std::string*, 3> entries = {&IntfSinaURL, &IntfTwitterURL,
                                                       &IntfFacebookURL};
    TLoginForm form(nullptr, *entries.at(type) + "/oauth");
    if (ExecDialog(form) != QDialog::Accepted)
        return 2;
    replyText = form.ReplyText;
    return 1;
}

TAuthorizationService SetAuthorizationService(TAuthorizationService service) {
    return std::exchange(AuthorizationService(), std::move(service));
}

} // namespace quillet
