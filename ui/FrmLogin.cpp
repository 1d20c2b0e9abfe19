#include "ui/FrmLogin.h"

#include "core/Global.h"
#include "net/web_connect.h"
#include "widgets/Browser.h"
#include "widgets/Deferred.h"
#include "widgets/MessageBox.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QVBoxLayout>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace quillet {

namespace {

constexpr const char* StatusPanelCaption =
    QT_TRANSLATE_NOOP("quillet::TLoginForm", "糟糕！服务器连接不上…请您重新登录吧！");

TAuthorizationService& AuthorizationService() {
    static TAuthorizationService service;
    return service;
}

QLabel* CreateStatusPanel(QWidget* parent) {
    auto* panel =
        new QLabel(QCoreApplication::translate("quillet::TLoginForm", StatusPanelCaption), parent);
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

QWidget* CreatePinPanel(QWidget* parent, QLineEdit*& edit, QPushButton*& button) {
    auto* panel = new QWidget(parent);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(6, 4, 6, 4);
    auto* label =
        new QLabel(QCoreApplication::translate("quillet::TLoginForm", "页面上的PIN码："), panel);
    edit = new QLineEdit(panel);
    edit->setAccessibleName(QCoreApplication::translate("quillet::TLoginForm", "PIN码"));
    edit->setMaxLength(16); // room for spaces around a pasted PIN
    label->setBuddy(edit);
    button = new QPushButton(QCoreApplication::translate("quillet::TLoginForm", "确定"), panel);
    button->setAccessibleName(QCoreApplication::translate("quillet::TLoginForm", "提交PIN码"));
    layout->addWidget(label);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    panel->hide();
    return panel;
}

// What Read gives, unless the dialog is gone (Gone) once it returns or throws: then nothing,
// and the failure of a read that no longer matters is dropped.
template <class Gone, class Read>
std::optional<std::string> Guarded(const Gone& gone, const Read& read) {
    try {
        std::string text = read();
        return gone() ? std::nullopt : std::optional(std::move(text));
    } catch (...) {
        if (gone())
            return std::nullopt;
        throw;
    }
}

void RunHandler(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        HandleApplicationException(std::current_exception());
    }
}

} // namespace

TLoginForm::TLoginForm(QWidget* owner, const std::string& start)
    : QDialog(owner), StatusPanel(CreateStatusPanel(this)),
      PinPanel(CreatePinPanel(this, edtPin, btnPin)), WBLogin(CreateBrowser(this).release()) {
    setWindowTitle(tr("登录"));
    WBLogin->setAccessibleName(tr("登录页面"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(StatusPanel);
    layout->addWidget(PinPanel);
    layout->addWidget(WBLogin, 1);
    resize(516, 378);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // The handler does not catch; what it throws goes where every handler's exceptions go.
    connect(WBLogin, &TCustomBrowser::DownloadComplete, this,
            [this] { RunHandler([this] { WBLoginDownloadComplete(); }); });
    connect(btnPin, &QPushButton::clicked, this, [this] { RunHandler([this] { btnPinClick(); }); });
    connect(edtPin, &QLineEdit::returnPressed, this,
            [this] { RunHandler([this] { btnPinClick(); }); });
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

bool TLoginForm::TwitterDialog() const {
    return StartURL.starts_with(IntfTwitterURL + "/");
}

void TLoginForm::WBLoginDownloadComplete() {
    if (m_closed)
        return;
    // Reading the page and asking the relay both wait: the dialog may be closed or gone after
    // each wait, and then the page's answer (or its failure) is dropped.
    const QPointer<TLoginForm> self(this);
    const auto gone = [&] { return !self || m_closed; };
    const std::string base = StripQuery(WBLogin->LocationURL().toStdString());
    if (base == UserLoginURL) {
        const auto text = Guarded(gone, [&] { return BrowserBodyText(*WBLogin); });
        if (text)
            Finish(*text);
        return;
    }
    const bool pinPage = base == TwitterAuthorizeURL;
    if (!pinPage && !TwitterDialog())
        return;
    const auto html = Guarded(gone, [&] { return BrowserBodyHTML(*WBLogin); });
    if (!html)
        return;
    const std::string pin = ExtractPIN(*html);
    if (pin.empty())
        return;
    if (pinPage) {
        SubmitPin(pin);
        return;
    }
    // A PIN on a page this dialog does not know by its address: the person types it.
    PinPanel->show();
    edtPin->setFocus();
}

void TLoginForm::btnPinClick() {
    const QString pin = edtPin->text().trimmed();
    if (!QRegularExpression(QStringLiteral("^[0-9]{7}$")).match(pin).hasMatch()) {
        ShowWarning(tr("请输入页面上显示的7位数字PIN码。"));
        return;
    }
    SubmitPin(pin.toStdString());
}

void TLoginForm::SubmitPin(const std::string& pin) {
    const QPointer<TLoginForm> self(this);
    const auto gone = [&] { return !self || m_closed; };
    const auto answer =
        Guarded(gone, [&] { return RequestText(IntfTwitterURL + "/callback?pincode=" + pin); });
    if (answer)
        Finish(*answer);
}

void TLoginForm::Finish(const std::string& reply) {
    if (reply.find("_error") != std::string::npos) {
        StatusPanel->show();
        PinPanel->hide();
        edtPin->clear();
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
    TLoginForm form(nullptr, IntfURLOf(type) + "/oauth");
    if (ExecDialog(form) != QDialog::Accepted)
        return 2;
    replyText = form.ReplyText;
    return 1;
}

TAuthorizationService SetAuthorizationService(TAuthorizationService service) {
    return std::exchange(AuthorizationService(), std::move(service));
}

} // namespace quillet
