// The user's secret store: generic password items identified by a service
// and an account name. On Linux this is the freedesktop Secret Service on
// the session bus (GNOME Keyring, KWallet, ...), through libsecret, which
// the first call opens (it is not linked, so a process that never uses the
// keystore never maps it). A libsecret that cannot be opened answers
// NoService, naming the library, as a keystore that is not there does.
//
// Thread contract: both calls may be made from any thread; each runs its
// own GLib main context on the calling thread.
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

// The versioned name the first call opens.
inline constexpr const char* kSecretLibraryName = "libsecret-1.so.0";

// The file the first call opens instead; a call after that first one
// changes nothing. For tests of a missing library.
void secret_library_instead(std::string soname);

}  // namespace qx::platform
