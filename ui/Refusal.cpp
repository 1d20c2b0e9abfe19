#include "ui/Refusal.h"

#include "widgets/MessageBox.h"

#include <QCoreApplication>
#include <array>
#include <string_view>

namespace quillet {

namespace {

struct TKnownRefusal {
    std::string_view Start; // the relay's text begins so
    const char* Text;
};

constexpr std::array<TKnownRefusal, 11> KnownRefusals = {{
    {"the same status was just posted", QT_TRANSLATE_NOOP("Refusal", "请不要重复发表微博！")},
    {"no such user", QT_TRANSLATE_NOOP("Refusal", "找不到这个用户。")},
    {"no such status", QT_TRANSLATE_NOOP("Refusal", "找不到这条微博，它可能已被删除。")},
    {"\"status\" is longer than", QT_TRANSLATE_NOOP("Refusal", "微博内容超过了字数限制。")},
    {"\"status\" is required", QT_TRANSLATE_NOOP("Refusal", "微博内容不能为空。")},
    {"\"status\" is not valid", QT_TRANSLATE_NOOP("Refusal", "微博内容含有无法识别的字符。")},
    {"too many requests",
     QT_TRANSLATE_NOOP("Refusal", "啊哦，您的访问次数过于频繁，请稍后再操作！")},
    {"unknown category", QT_TRANSLATE_NOOP("Refusal", "服务器不支持这个操作。")},
    {"no such comment", QT_TRANSLATE_NOOP("Refusal", "找不到要回复的评论，它可能已被删除。")},
    {"\"comment\" is longer than", QT_TRANSLATE_NOOP("Refusal", "评论内容超过了字数限制。")},
    {"\"comment\" is required", QT_TRANSLATE_NOOP("Refusal", "评论内容不能为空。")},
}};

} // namespace

QString RefusalMessage(const std::string& relayText) {
    QString text = QCoreApplication::translate("Refusal", "服务器拒绝了这个请求。");
    for (const TKnownRefusal& known : KnownRefusals) {
        if (std::string_view(relayText).starts_with(known.Start)) {
            text = QCoreApplication::translate("Refusal", known.Text);
            break;
        }
    }
    if (relayText.empty())
        return text;
    return QCoreApplication::translate("Refusal", "%1\r\n（服务器的说明：%2）")
        .arg(text, QString::fromUtf8(relayText.data(), static_cast<qsizetype>(relayText.size())));
}

bool PostTaken(const TPostOutcome& outcome) {
    switch (outcome.Result) {
    case TPostResult::Posted:
        return true;
    case TPostResult::Repeated:
        ShowWarning(QCoreApplication::translate("Refusal", "请不要重复发表微博！"));
        return false;
    case TPostResult::Refused:
        // Any other refusal is no success: the window says why, the editor keeps the text.
        ShowWarning(RefusalMessage(outcome.Refusal));
        return false;
    }
    return false;
}

} // namespace quillet
