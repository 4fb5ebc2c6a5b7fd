// The signed deny list: fingerprints of revoked server intermediates,
// published by the fleet and signed with the key of a pinned transport root.
//
// A delivered envelope is JSON:
//   {"body": {"scope": "transport", "version": 7, "issued_at_ms": ..., "expires_at_ms": ...,
//             "revoked_fingerprints": ["<sha-256 hex>", ...]},
//    "signature": "<hex of r|s>"}
// The signature is ECDSA P-384 with SHA-384 in the fixed-width form (r then
// s, 48 bytes each, big-endian) over the canonical rendering of the body
// (`deny_list_signed_bytes`), never over the bytes as received.
//
// Installing a delivered list, in order (the first failing step refuses it
// and nothing changes):
//   empty envelope text               -> nothing delivered, nothing changes
//   verify_signed_deny_list           -> decoding, scope, signature against the pinned roots
//   load the current CumulativeDenyList
//   check_deny_list_version           -> replay guards (floor, then accepted version)
//   merge_deny_list                   -> true: store the record
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qx {

// The only scope the collector accepts.
inline constexpr std::string_view kDenyListScope = "transport";

// The signed content.
struct DenyListBody {
    std::string scope;
    uint64_t version = 0;
    int64_t issued_at_ms = 0;
    int64_t expires_at_ms = 0;
    std::vector<std::string> revoked_fingerprints;
};

// The envelope as delivered.
struct DenyList {
    DenyListBody body;
    std::string signature;  // hexadecimal
};

// Every accepted list merged into one record, which only grows.
struct CumulativeDenyList {
    uint64_t version = 0;        // the highest version accepted
    int64_t expires_at_ms = 0;   // the largest expiry accepted; never compared with the clock
    // Normalised, sorted ascending by bytes, without duplicates, so that
    // every TLS handshake can binary-search it.
    std::vector<std::string> revoked_fingerprints;
    uint64_t floor = 0;          // the lowest version accepted, pinned at enrolment

    // Whether the fingerprint (normalised first) is listed.
    bool revokes(std::string_view fingerprint) const;
};

// A body from its JSON object: the five keys required (a missing one is
// reported in declaration order), other keys ignored.
Result<DenyListBody> deserialize_deny_list_body(const json::Value& value);

// An envelope from its text. Errors carry the context "decode deny-list envelope".
Result<DenyList> decode_deny_list(std::string_view text);

// White space trimmed at both ends and the ASCII letters lowered.
std::string normalize_fingerprint(std::string_view fingerprint);

// The exact bytes that are signed: the body as compact JSON with its keys in
// declaration order and its fingerprints normalised, sorted and deduplicated.
std::string deny_list_signed_bytes(const DenyListBody& body);

// One byte from the next two hexadecimal characters of `hex` (either letter
// case), which are consumed.
Result<uint8_t> next_hex_byte(std::string_view& hex);

// The signature's bytes; white space around the text is ignored. Errors
// carry the context "decode deny-list signature hex".
Result<std::vector<uint8_t>> decode_deny_list_signature(std::string_view text);

// Decodes a delivered envelope and checks its scope and its signature
// against the public keys of the certificates in `pinned_root_pem`, tried
// in order. Gives the body as delivered.
Result<DenyListBody> verify_signed_deny_list(std::string_view envelope, std::string_view pinned_root_pem);

// The replay guards: the version may not be below the floor nor below the
// accepted version (an equal version is accepted).
Status check_deny_list_version(const DenyListBody& body, const CumulativeDenyList& current);

// Merges a checked body into the record. True when the version changed or
// the list grew, the two cases in which the record must be stored.
bool merge_deny_list(CumulativeDenyList& record, const DenyListBody& body);

// The record as stored: indented JSON with the keys version, expires_at_ms,
// revoked_fingerprints and floor, no line feed at the end.
std::string serialize_cumulative_deny_list(const CumulativeDenyList& record);

// A stored record. The first three keys are required, `floor` reads as 0
// when absent, other keys are ignored. A list edited out of order by hand
// is sorted and deduplicated, as the binary search needs.
Result<CumulativeDenyList> parse_cumulative_deny_list(std::string_view text);

}  // namespace qx
