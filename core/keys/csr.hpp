// A fresh key pair and certificate signing request for the collector's own
// certificate (at enrolment and at renewal): ECDSA P-256, the private key as
// a PKCS#8 document of 138 DER bytes, the request as PKCS#10 with the
// subject CN = <common name>, O = "Quarvel Telemetry Fleet Collector" (both
// UTF8String), no attributes, signed with ECDSA-SHA256. Both come back as
// PEM text with 64-character lines, every line ending in a line feed.
//
// The private key's PEM lives only in the returned SecretString; every
// intermediate buffer holding key material is wiped before it is freed.
// Pure function of the system's random source; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace qx {

inline constexpr std::string_view kCsrOrganisation = "Quarvel Telemetry Fleet Collector";

struct KeyAndCsr {
    std::string csr_pem;   // "CERTIFICATE REQUEST"
    SecretString key_pem;  // "PRIVATE KEY" (PKCS#8)
};

// Errors: "Failed to generate key pair" or "Failed to generate CSR", each
// over OpenSSL's cause.
Result<KeyAndCsr> generate_key_and_csr(std::string_view common_name);

// PEM text of DER bytes: the BEGIN line, the base64 text in lines of 64
// characters, the END line, each ending in a line feed. The buffer is
// sized once, so no copy of the bytes is left behind.
SecretString pem_encode(std::string_view label, std::string_view der);

}  // namespace qx
