// The user's secret store: generic password items identified by a service
// and an account name. On Linux this is the freedesktop Secret Service on
// the session bus (GNOME Keyring, KWallet, ...), through libsecret.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qx::platform {

struct SecretReply {
    enum class Status {
        Ok,         // lookup: found, `secret` holds it; store: stored
        NotFound,   // lookup only: no such item
        NoService,  // the store cannot be reached (no session bus, no service)
        Failed,     // the store answered with an error, or did not answer in time
    };
    Status status = Status::Failed;
    std::string secret;  // the caller owns it and should wipe it after use
    std::string error;   // NoService and Failed: the store's own text
};

// Each call gives up after `timeout` (the store may wait on an unlock prompt
// that nobody answers on a headless machine) and then answers Failed.
SecretReply secret_lookup(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout);

// Creates the item, or replaces the secret of an existing one.
SecretReply secret_store(const std::string& service, const std::string& account, const std::string& label,
                         std::string_view secret, std::chrono::milliseconds timeout);

}  // namespace qx::platform
