// Certificate helpers: hexadecimal text, the facts of a certificate, SHA-256
// fingerprints, the certificates of a PEM text, the checks that a text holds
// usable certificates or a usable private key, the check that a certificate
// is the one of a private key, and the check that a certificate chain, its
// private key and a CA bundle make a working mutual-TLS configuration. Pure
// functions of their inputs.
//
// PEM texts are read section by section ("-----BEGIN <label>-----" ...
// "-----END <label>-----"); text between sections is ignored. Only sections
// labelled CERTIFICATE count as certificates. A section that cannot be
// decoded (bad base64, no end line) is skipped by `pem_cert_fingerprints`
// but ends `certs_from_pem` with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct ssl_ctx_st;

namespace qx {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

struct CertFacts {
    // The serial's content bytes in hexadecimal, leading zero bytes dropped; "0" for zero.
    std::string serial_hex;
    // The end of the validity period, Unix seconds.
    int64_t not_after = 0;
    // Its start, Unix seconds.
    int64_t not_before = 0;
};

// Said wherever a certificate fails a check of its validity period by this
// machine's clock: the certificate may be good and the clock wrong.
inline constexpr std::string_view kWrongClockHint = "a wrong system clock fails this check too";

// The facts of the first certificate of a PEM text.
Result<CertFacts> cert_facts_from_pem(std::string_view pem);

// The SHA-256 fingerprint (64 lower-case hexadecimal characters) of each
// certificate, in the order of the text. Never fails; may be empty.
std::vector<std::string> pem_cert_fingerprints(std::string_view pem);

// The DER encoding of each certificate, in order. Fails on the first section
// that cannot be decoded, and when there is no certificate.
Result<std::vector<std::string>> certs_from_pem(std::string_view pem);

// Success when a PEM text holds at least one certificate and each of its
// certificates parses: the errors of `certs_from_pem`, or "Failed to parse
// certificate DER" with OpenSSL's reason. Run on a certificate file before
// any TLS library is given it.
Status check_certs_pem(std::string_view pem);

// Success when a PEM text holds a private key (its first RSA, EC or PKCS#8
// private-key section) that parses; "Failed to parse a private key from PEM"
// when there is none, when a section before it cannot be decoded, or when it
// does not parse.
Status check_private_key_pem(std::string_view key_pem);

// Success when the first certificate of `cert_pem` (the leaf of a chain) was
// issued for the private key of `key_pem`: its public key is that key's.
// Errors: "the certificate's public key does not match the private key" for a
// certificate of another key (of the same or of another algorithm); the
// errors of `check_certs_pem` and `check_private_key_pem` when either text
// holds nothing usable.
Status check_cert_matches_key(std::string_view cert_pem, std::string_view key_pem);

// The DER encoding of each certificate, in order, as a set of trust anchors:
// fails on the first section that cannot be decoded; a text without any
// certificate is an empty set.
Result<std::vector<std::string>> root_store_from_pem(std::string_view pem);

// A mutual-TLS server configuration (TLS 1.2 and 1.3, client certificate
// required and checked against the CA bundle, ALPN "h2" then "http/1.1").
// The collector builds one only to prove that the three parts fit together.
class TlsServerConfig {
public:
    explicit TlsServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* native() const { return ctx_.get(); }

private:
    struct Free {
        void operator()(ssl_ctx_st* ctx) const;
    };
    std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

Result<TlsServerConfig> build_tls_configs(std::string_view chain_pem, std::string_view key_pem,
                                          std::string_view ca_pem);

}  // namespace qx
