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

// The warning of an enrolment whose token pins no fingerprint.
inline constexpr std::string_view kTrustOnFirstUseWarning =
    "Enrolment token does not pin a transport-root fingerprint — the received transport root will be trusted on "
    "first use. Mint tokens against a running fleet server to pin it.";
// The warning of an enrolment whose server returned no transport root
// (possible only without a pin).
inline constexpr std::string_view kNoTransportRootWarning =
    "Server returned no transport root — falling back to the org CA bundle as the stream-server anchor (pre-P1 "
    "server). Rebuild the server for transport-root anchoring.";

// The pins of a token. The enrolment warns (kTrustOnFirstUseWarning) when
// it carries no fingerprint.
TokenPins split_enrolment_token(std::string_view token);

// What a token whose pin is not a whole SHA-256 fingerprint is told: it was
// cut short, or pasted with an invisible character.
inline constexpr std::string_view kTokenNotCopiedWhole =
    "The enrolment token was not copied whole: the fingerprint it pins is not 64 hexadecimal characters. Copy "
    "the whole token again from the fleet dashboard.";

// Refuses a token that pins a fingerprint which is not 64 hexadecimal
// characters (surrounding white space and letter case aside), with
// kTokenNotCopiedWhole and that nothing was sent; the enrolment checks it
// before its first request, so the token is not spent. A token that pins
// nothing passes.
Status check_pin_copied_whole(const TokenPins& pins);

// Checks the response's transport root against the token's fingerprint and
// returns the transport anchor: `transport_root`, or `ca_cert` when that is
// blank (the enrolment then warns, kNoTransportRootWarning). With a pin, the
// matching certificate must be a self-signed root and every other
// certificate of the transport root must be it again or a CA certificate
// signed by its key. A pin that matches nothing and is no whole SHA-256
// fingerprint (64 hexadecimal characters, as a token cut short or pasted
// with an invisible character holds) is said first to come from a token not
// copied whole. `server` is the address as the caller gave it. Errors stand
// alone, without a cause.
Result<std::string> check_transport_root(const std::optional<std::string>& fingerprint, std::string_view server,
                                         const std::string& transport_root, const std::string& ca_cert);

// Raises the stored deny-list floor of `cert_dir` to `floor` (never lowers
// it). A failure is logged and returned; it ends nothing.
Status pin_deny_list_floor(const std::filesystem::path& cert_dir, uint64_t floor);

}  // namespace qx::collector
