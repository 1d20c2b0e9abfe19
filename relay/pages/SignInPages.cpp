/*
 * Builds the relay's HTML pages for signing in: a sign-in form, a page showing a PIN, and a plain
 * message page. Each page starts with the document head and style from Head, and any text passed
 * in by the caller goes through HtmlEscape before it enters the markup, including the form's
 * action and its hidden state. SignInPage picks its wording by network. Bluesky gets an
 * explanation of app passwords and a handle field. Other networks get a screen name and password,
 * plus a note about the demo account when the form asks for one.
 */
#include "relay/pages/SignInPages.h"

namespace quillet::relay {

namespace {

// Leaves the body open, so each caller must close body and html itself. The title is escaped here,
// so callers pass it raw.
std::string Head(std::string_view title) {
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
    out += HtmlEscape(title);
    out += "</title><style>body{font-family:sans-serif;margin:24px}label{display:block;"
           "margin:8px 0}.note{color:#666}.error{color:#b00}</style></head><body>";
    return out;
}

// Any network not listed shows under its own name unchanged; both places that print it escape it.
std::string DisplayName(std::string_view network) {
    if (network == "sina") {
        return "Sina Weibo (sandbox)";
    }
    if (network == "twitter") {
        return "Twitter (sandbox)";
    }
    if (network == "facebook") {
        return "Facebook (sandbox)";
    }
    if (network == "bluesky") {
        return "Bluesky";
    }
    return std::string(network);
}

} // namespace

// Replaces the five characters that could end element text or a single- or double-quoted attribute
// value, so a"b becomes a&quot;b. Every other byte passes through as it is, so UTF-8 text survives
// whole.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string SignInPage(const SignInForm& form) {
    const std::string name = DisplayName(form.network);
    std::string out = Head("Sign in to " + name);
    out += "<h1>Sign in to " + HtmlEscape(name) + "</h1>";
    if (!form.message.empty()) {
        out += "<p class=\"error\">" + HtmlEscape(form.message) + "</p>";
    }
    const bool bluesky = form.network == "bluesky";
    // The demo note never appears on the Bluesky form, even when demo is set.
    if (form.demo && !bluesky) {
        out += "<p class=\"note\">Demo account: screen name <b>demo</b>, password <b>demo</b></p>";
    }
    if (bluesky) {
        out += "<p>Quillet signs in to Bluesky with an <b>app password</b>: a password of its own "
               "that lets an app read and post for you but not change your account, and that you "
               "can revoke at any time without changing your main password. Make one in the "
               "Bluesky app under Settings &rarr; Privacy and security &rarr; App passwords, then "
               "enter it here with your handle. Quillet never keeps it: it keeps only the "
               "session Bluesky gives in return.</p>";
    }
    out += "<form method=\"post\" action=\"" + HtmlEscape(form.action) + "\">";
    // The state goes back with the POST, so the handler can match the answer to the sign-in that
    // began it.
    out += "<input type=\"hidden\" name=\"state\" value=\"" + HtmlEscape(form.state) + "\">";
    out += bluesky ? "<label>Handle <input type=\"text\" name=\"screen_name\" "
                     "placeholder=\"name.bsky.social\" autofocus></label>"
                   : "<label>Screen name <input type=\"text\" name=\"screen_name\" "
                     "autofocus></label>";
    out += bluesky ? "<label>App password <input type=\"password\" name=\"password\" "
                     "placeholder=\"xxxx-xxxx-xxxx-xxxx\"></label>"
                   : "<label>Password <input type=\"password\" name=\"password\"></label>";
    out += "<button type=\"submit\">Sign in</button></form></body></html>";
    return out;
}

std::string PinPage(std::string_view pin) {
    std::string out = Head("Authorized");
    out += "<h1>You have authorized Quillet</h1><p>Enter this PIN to complete the "
           "authorization:</p><p><code>" +
           HtmlEscape(pin) + "</code></p></body></html>";
    return out;
}

std::string MessagePage(std::string_view title, std::string_view text) {
    return Head(title) + "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) +
           "</p></body></html>";
}

} // namespace quillet::relay
