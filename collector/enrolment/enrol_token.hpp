// The enrolment token as the collector reads it, and what it protects:
//
//   <token id>.<not read>.<transport-root fingerprint>.<deny-list floor>[.<ignored>...]
//
// The pinned fingerprint (SHA-256 of one certificate's DER, hexadecimal)
// must name the root of the transport chain the server returns; without one
// the returned root is trusted on first use. The floor is the lowest
// deny-list version the collector will ever accept; it only rises.
//
// The token is a secret: nothing here logs it or puts it into an error.
// Thread contract: pure functions, except pin_deny_list_floor, which
// rewrites the deny-list files (callers never overlap, see deny_list_store).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

struct TokenPins {
    std::optional<std::string> fingerprint;  // as written in the token
    std::optional<uint64_t> floor;
};

// The pins of a token. Logs the trust-on-first-use warning (target
// qx_collector::enrol) when it carries no fingerprint.
TokenPins split_enrolment_token(std::string_view token);

// Checks the response's transport root against the token's fingerprint and
// returns the transport anchor: `transport_root`, or `ca_cert` when that is
// blank. With a pin, the matching certificate must be a self-signed root and
// every other certificate of the transport root must be it again or a CA
// certificate signed by its key. `server` is the address as the caller gave
// it. Errors stand alone, without a cause.
Result<std::string> check_transport_root(const std::optional<std::string>& fingerprint, std::string_view server,
                                         const std::string& transport_root, const std::string& ca_cert);

// Raises the stored deny-list floor of `cert_dir` to `floor` (never lowers
// it). Failures are logged, not returned.
void pin_deny_list_floor(const std::filesystem::path& cert_dir, uint64_t floor);

}  // namespace qx::collector
