// A throw-away PKI for tests, made with the OpenSSL API in memory (no files,
// no shell): the organisation's CA with a collector certificate, the
// transport CA with server certificates for the loopback address, broken
// variants, and a deny-list signer. Everything comes out as PEM.
//
//   qx::test::TestPki pki;                      // issues the whole set (a few ms)
//   pki.collector.cert_pem, pki.collector.key_pem
//   pki.collector_chain_pem()                   // leaf + intermediate, as collector.crt
//   pki.org_root.cert_pem                       // the organisation's CA bundle, as ca.crt
//   pki.transport_root.cert_pem                 // the pinned transport root
//   pki.server_chain_pem()                      // what a fleet server on 127.0.0.1 presents
//   pki.signed_deny_list({.version = 3, .fingerprints = {pki.revoked_intermediate.fingerprint()}})
//
// Failures inside OpenSSL throw std::runtime_error: a broken test PKI is a
// broken test, not a case to handle.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

enum class KeyKind { P256, P384, Rsa2048 };

// A certificate and its private key.
struct Credential {
    std::string cert_pem;  // one "CERTIFICATE" section
    std::string key_pem;   // PKCS#8 "PRIVATE KEY"
    std::string cert_der;

    // SHA-256 of the certificate's DER, 64 lower-case hexadecimal characters.
    std::string fingerprint() const;
};

// What to put in a certificate.
struct CertOptions {
    std::string common_name;
    std::vector<std::string> dns_names;     // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1")
    bool ca = false;                        // a CA (basicConstraints CA:TRUE, keyCertSign)
    // extendedKeyUsage (AnyOnly: anyExtendedKeyUsage alone)
    enum class Usage { None, ServerAuth, ClientAuth, AnyOnly } usage = Usage::None;
    std::optional<int64_t> not_before;      // Unix seconds; default an hour ago
    std::optional<int64_t> not_after;       // Unix seconds; default in 365 days
    std::vector<uint8_t> serial;            // big-endian magnitude; empty: 16 random bytes
    KeyKind key = KeyKind::P256;            // the new certificate's own key
    std::optional<int> path_len;            // a CA's pathLenConstraint; none when absent
};

// A self-signed certificate (a root).
Credential self_signed(const CertOptions& opts);

// A certificate for a new key, signed by `issuer`.
Credential issue(const Credential& issuer, const CertOptions& opts);

// A certificate for the public key of a PKCS#10 request (checked against its
// own signature), signed by `issuer`; `opts.key` is not used. The PEM of the
// certificate.
std::string issue_for_csr(const Credential& issuer, std::string_view csr_pem, const CertOptions& opts);

// Concatenated certificate PEMs, in the order given.
std::string pem_bundle(std::initializer_list<const Credential*> certs);

// ECDSA P-384 / SHA-384 signature of `message` with the signer's key, in the
// fixed-width form (r then s, 48 bytes each) as 192 lower-case hex characters.
std::string sign_p384_hex(const Credential& signer, std::string_view message);

// A deny list as a fleet would publish it.
struct DenyListContent {
    std::string scope = "transport";
    uint64_t version = 1;
    int64_t issued_at_ms = 1'700'000'000'000;
    int64_t expires_at_ms = 1'800'000'000'000;
    std::vector<std::string> fingerprints;  // written into the body as given
};

// The message a fleet signs for a body: the fingerprints trimmed, lower-cased,
// sorted and deduplicated, the body written as compact JSON in field order.
std::string deny_list_message(const DenyListContent& content);

// The envelope JSON text {"body": ..., "signature": ...} for a body, signed by
// `signer` over `deny_list_message(content)`.
std::string signed_deny_list(const DenyListContent& content, const Credential& signer);

class TestPki {
public:
    TestPki();

    // The organisation: root -> intermediate -> collector (client auth, P-256
    // key as the collector makes at enrolment).
    Credential org_root;
    Credential org_intermediate;
    Credential collector;

    // The transport: P-384 root -> P-384 server intermediate -> server leaf for
    // "localhost" and 127.0.0.1 (server auth). The root also signs deny lists.
    Credential transport_root;
    Credential server_intermediate;
    Credential server;
    // Broken variants, all under `server_intermediate` unless said otherwise.
    Credential expired_server;        // validity ended a day ago
    Credential wrong_name_server;     // for "wrong-name.invalid" only
    Credential revoked_intermediate;  // a second intermediate under the transport root, to deny-list
    Credential revoked_server;        // a good server leaf under `revoked_intermediate`
    Credential expired_revoked_server;  // an expired leaf under `revoked_intermediate`
    // A chain of a root nobody pins: root -> intermediate -> server leaf.
    Credential unknown_root;
    Credential unknown_intermediate;
    Credential unknown_server;

    // collector + org_intermediate, as collector.crt holds it.
    std::string collector_chain_pem() const;
    // leaf + server_intermediate, as a fleet server presents it.
    std::string server_chain_pem(const Credential& leaf) const;
    std::string server_chain_pem() const { return server_chain_pem(server); }
    // revoked_server + revoked_intermediate.
    std::string revoked_server_chain_pem() const;
    // unknown_server + unknown_intermediate.
    std::string unknown_server_chain_pem() const;
    // server + server_intermediate + transport_root: the root sent along.
    std::string chain_with_root_pem() const;

    // A collector certificate for a request, issued by org_intermediate (as
    // the fleet does at enrolment and renewal).
    std::string sign_collector_csr(std::string_view csr_pem, const std::string& common_name = "collector") const;

    // A deny list signed by the transport root.
    std::string signed_deny_list(const DenyListContent& content) const;
};

// One set for the whole test process, issued on first use and never
// destroyed (so it outlives every static that refers to it). Safe from any
// thread.
const TestPki& shared_pki();

}  // namespace qx::test
