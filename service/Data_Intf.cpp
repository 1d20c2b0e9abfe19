/*
 * Builds and sends one relay request from parallel name and value lists. After a reset these lists
 * hold the sns name and the access token, plus the access secret when one is set. Without files,
 * the pairs become a percent-encoded query on IntfSmartURL. With files, they become form parts
 * placed ahead of the files in one multipart request. When AutoReset is set, the lists are reset
 * before the request is sent in either case.
 */
#include "service/Data_Intf.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/web_connect.h"
#include "platform/Text.h"
#include "platform/Uri.h"

namespace quillet {

namespace {

// Numbers are written in decimal, so 42 is sent as "42".
std::string TextOf(const TParamValue& value) {
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return std::to_string(std::get<int64_t>(value));
}

} // namespace

TAPICall::TAPICall(std::string accessToken, std::string accessSecret)
    : AccessToken(std::move(accessToken)), AccessSecret(std::move(accessSecret)) {
    ResetParams();
}

void TAPICall::ResetParams() {
    Files.clear();
    ParamNames = {"sns", "access_token"};
    ParamValues = {SNS, AccessToken};
    if (AccessSecret.empty())
        return;
    ParamNames.push_back("access_secret");
    ParamValues.push_back(AccessSecret);
}

void TAPICall::SetSNS(const std::string& name) {
    SNS = name;
    SetParam("sns", name);
}

void TAPICall::SetCategory(const std::string& name) {
    AddParam("category", name);
}

void TAPICall::AddParam(const std::string& name, const std::string& value) {
    ParamNames.push_back(name);
    ParamValues.push_back(WithLineFeeds(value));
}

void TAPICall::AddParam(const std::string& name, int64_t value) {
    ParamNames.push_back(name);
    ParamValues.emplace_back(std::in_place_type<int64_t>, value);
}

// Only the first match counts, so SetParam and RemoveParam touch one pair even when a name was
// added twice; the result is -1 when the name is absent.
int TAPICall::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < ParamNames.size(); ++i)
        if (SameTextAscii(ParamNames[i], name))
            return static_cast<int>(i);
    return -1;
}

void TAPICall::SetParam(std::string_view name, TParamValue value) {
    const int i = IndexOf(name);
    // An unknown name is ignored: SetParam never adds a pair, so it only changes parameters that
    // AddParam or ResetParams put in.
    if (i >= 0)
        ParamValues[i] = std::move(value);
}

void TAPICall::RemoveParam(std::string_view name) {
    const int i = IndexOf(name);
    if (i < 0)
        return;
    ParamNames.erase(ParamNames.begin() + i);
    ParamValues.erase(ParamValues.begin() + i);
}

std::string TAPICall::BuildURL() {
    // The first func_name pair is dropped before the query is built, so it is not sent as a
    // parameter.
    RemoveParam("func_name");
    std::string url = IntfSmartURL + "?";
    for (size_t i = 0; i < ParamNames.size(); ++i) {
        if (i > 0)
            url += '&';
        url += ParamNames[i] + "=" + PercentEncode(TextOf(ParamValues[i]));
    }
    return url;
}

std::unique_ptr<TNodeDict> TAPICall::Execute() {
    if (Files.empty()) {
        const std::string url = BuildURL();
        // The URL is built before the reset, so the request still carries this call's pairs.
        if (AutoReset)
            ResetParams();
        return RequestChecked(url);
    }
    RemoveParam("func_name");
    std::vector<TFormPart> parts;
    for (size_t i = 0; i < ParamNames.size(); ++i)
        parts.push_back({ParamNames[i], TextOf(ParamValues[i]), {}, {}});
    // The files are moved into the parts and the list is cleared, so they go with this request
    // only.
    for (TFormPart& file : Files)
        parts.push_back(std::move(file));
    Files.clear();
    if (AutoReset)
        ResetParams();
    return RequestChecked(IntfSmartURL, parts);
}

} // namespace quillet
