#include "core/LinkPolicy.h"

#include <QString>
#include <QUrl>

namespace quillet {

namespace {

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
}

bool IsWebScheme(const QString& scheme) {
    return scheme == u"http" || scheme == u"https";
}

// The address a shown text names, if it reads as one ("example.com/x" names http://example.com).
QUrl AddressNamedBy(const QString& shown) {
    if (shown.isEmpty() || shown.contains(u' '))
        return QUrl();
    const QUrl direct(shown, QUrl::StrictMode);
    if (direct.isValid() && !direct.scheme().isEmpty())
        return direct;
    const int dot = shown.indexOf(u'.');
    const int slash = shown.indexOf(u'/');
    if (dot <= 0 || (slash >= 0 && slash < dot))
        return QUrl();
    const QUrl bare(QStringLiteral("http://") + shown, QUrl::StrictMode);
    return bare.isValid() && bare.host().contains(u'.') ? bare : QUrl();
}

bool SameSite(const QUrl& a, const QUrl& b) {
    return a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}

} // namespace

TLinkVerdict JudgeLink(std::string_view target, std::string_view shownText) {
    const QUrl url(FromUtf8(target), QUrl::StrictMode);
    if (!url.isValid() || !IsWebScheme(url.scheme().toLower()) || url.host().isEmpty())
        return TLinkVerdict::Refuse;
    const QUrl shown = AddressNamedBy(FromUtf8(shownText));
    if (shown.isEmpty())
        return TLinkVerdict::Open;
    // A text naming one site over a link to another is how a lure looks.
    const bool same =
        SameSite(shown, url) && (shown.scheme().isEmpty() || IsWebScheme(shown.scheme().toLower()));
    return same ? TLinkVerdict::Open : TLinkVerdict::Confirm;
}

} // namespace quillet
