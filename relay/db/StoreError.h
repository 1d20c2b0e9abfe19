#pragma once

#include <stdexcept>

namespace quillet::relay {

// A failed store call. Transient() tells a caller that trying again later may succeed (a busy
// or locked database); each store turns its own engine's errors into these.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual bool Transient() const { return false; }
};

// A store failure that may clear up by itself. The network functions throw it; the
// /intf/smart handler answers it with "_error_code" 1 so the client asks again.
class TransientStoreError : public StoreError {
public:
    using StoreError::StoreError;
    bool Transient() const override { return true; }
};

} // namespace quillet::relay
