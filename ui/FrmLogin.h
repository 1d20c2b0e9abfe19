#pragma once

#include "core/Global.h"
#include "widgets/IECache.h"

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillet {

class TCustomBrowser;

// The network's sign-in pages in an embedded browser. It closes with OK once the relay's
// landing page (or Twitter's PIN, handed to the relay) yields the authorization reply.
class TLoginForm : public QDialog {
    Q_OBJECT
public:
    TLoginForm(QWidget* owner, const std::string& start);

    // Runs after every finished page load of WBLogin.
    void WBLoginDownloadComplete();
    // Deletes every browser cache entry whose address contains Text.
    void PurgeCache(const std::string& text);

    void done(int result) override;

    // Hand-typed PIN: shown when a Twitter dialog's page holds a PIN at an address it does not
    // know (another authorization page), the way people finish PIN sign-ins elsewhere.
    void btnPinClick();

    QLabel* StatusPanel;
    QWidget* PinPanel;
    QLineEdit* edtPin;
    QPushButton* btnPin;
    TCustomBrowser* WBLogin;
    TIECache IECache;
    std::string StartURL;
    std::string ReplyText;

private:
    // Hands a PIN to the relay and closes with its reply; false when the dialog went meanwhile.
    void SubmitPin(const std::string& pin);
    // An error reply shows the panel and starts again; any other reply closes the dialog.
    void Finish(const std::string& reply);
    bool TwitterDialog() const;

    bool m_closed = false;
};

// Opens the authorization dialog for one network; 1 when it ended with a reply (ReplyText set),
// 2 when the user closed it.
int OpenAuthorization(TAccount_Type type, std::string& replyText);

// Replaces what OpenAuthorization does (tests of the sign-in page answer without a browser); an
// empty function restores the dialog. Returns the previous service.
using TAuthorizationService = std::function<int(TAccount_Type type, std::string& replyText)>;
TAuthorizationService SetAuthorizationService(TAuthorizationService service);

} // namespace quillet
