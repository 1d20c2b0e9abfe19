#pragma once

#include "core/Global.h"
#include "widgets/IECache.h"

#include <QDialog>
#include <functional>
#include <string>

class QLabel;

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

    QLabel* StatusPanel;
    TCustomBrowser* WBLogin;
    TIECache IECache;
    std::string StartURL;
    std::string ReplyText;

private:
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
