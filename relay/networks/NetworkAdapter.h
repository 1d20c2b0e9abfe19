#pragma once

#include "relay/http/Query.h"
#include "relay/networks/NetworkFunctions.h"
#include "relay/store/Store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::relay {

class ReplyWriter;

// A picture the relay serves itself (avatars, status pictures).
struct Picture {
    std::string contentType; // "image/png", ...
    std::string bytes;
    std::string etag;
};

// What a network hands the relay after its own sign-in page accepted someone.
struct SignInResult {
    std::string accountName; // the network's user id: also the "id" of its profile
    std::string accessToken;
    std::string accessSecret; // empty on networks without secrets
    int64_t expireIn = 0;     // seconds the token stays valid
};

struct Credentials {
    std::string accessToken;
    std::string accessSecret;
};

// One social network as the relay sees it ("sina", "twitter", "facebook"). The sandbox adapter
// implements it over the relay's own store; a real network implements it over its API.
// Implementations are called from several server threads at once.
class NetworkAdapter {
public:
    virtual ~NetworkAdapter() = default;

    virtual const std::string& Name() const = 0;

    // The network's sign-in form: screen name and password; a fresh token on success. The
    // sandbox signs in this way, and Bluesky with an app password; other real networks sign in
    // on their own pages (below).
    virtual std::optional<SignInResult> SignIn(const std::string& screenName,
                                               const std::string& password) = 0;

    // Networks that sign in on their own pages (OAuth) rather than on the relay's form.
    virtual bool SignsInOnOwnPages() const { return false; }
    // Where to send the browser, carrying the relay's state; nothing when the network signs in on
    // the relay's form.
    virtual std::optional<std::string> BeginSignIn(const std::string& /*state*/) {
        return std::nullopt;
    }
    // The callback's parameters for a state the relay checked: the account, with a token the
    // relay issued for it. Nothing when the person refused; throws std::runtime_error with a
    // plain sentence when the network could not be asked.
    virtual std::optional<SignInResult> FinishSignIn(const Params& /*callback*/,
                                                     const std::string& /*state*/) {
        return std::nullopt;
    }

    // The relay's state behind a callback that does not carry it (OAuth 1.0a comes back with the
    // request token alone, which the network kept the state for); nothing when unknown.
    virtual std::optional<std::string> CallbackState(const Params& /*callback*/) {
        return std::nullopt;
    }
    // A sign-in the network ended by showing the person a PIN of its own, which the client brings
    // to the relay; nothing when the PIN finishes no sign-in begun here. Throws
    // std::runtime_error with a plain sentence when the network could not be asked.
    virtual std::optional<SignInResult> FinishSignInWithPin(const std::string& /*pin*/) {
        return std::nullopt;
    }
    // Whether update_status takes pictures: "pic" parameters (checked, cleaned picture bytes, at
    // most four) with their "pic_alt" descriptions in the same order.
    virtual bool TakesPictures() const { return false; }

    // Whether the function is answered at once from this process and its local files, never
    // waiting on a network or another process: such calls run on the thread that read them.
    // The access token ("" for none) lets a store say so of a call it can answer from memory.
    virtual bool AnswersQuickly(NetworkFunction /*function*/,
                                const std::string& /*accessToken*/) const {
        return false;
    }

    // Whether the credentials are currently valid for that account (not expired, not revoked).
    virtual bool TokenValid(const std::string& accountName, const Credentials& credentials) = 0;

    // Asked with the account's name once the credentials proved good, before the function runs;
    // false refuses the call (a budget spent).
    using Admit = std::function<bool(const std::string& accountName)>;

    // Runs one function of the table (NetworkFunctions.h) and writes its whole reply, error
    // replies ("_error", "_error_code") included. Params holds the function's own parameters
    // only. False, with nothing written, when admit refused the call. ClientIp is the address
    // the client called from (some networks want it on writes).
    virtual bool Call(NetworkFunction function, const Params& params,
                      const Credentials& credentials, ReplyWriter& out, const Admit& admit = {},
                      const std::string& clientIp = {}) = 0;
};

} // namespace quillet::relay
