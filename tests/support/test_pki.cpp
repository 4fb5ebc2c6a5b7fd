/*
 * Builds test certificate hierarchies with OpenSSL. Each certificate gets a freshly generated key,
 * make_cert assembles, extends and signs it, and results travel between calls as PEM text in
 * Credential, which issue parses back into OpenSSL objects for the issuer. TestPki builds a fixed
 * set of roots, intermediates and leaves: valid, expired, wrongly named, under a revoked
 * intermediate, and under an unknown root. shared_pki builds it once for all tests. P-384
 * signatures come out as fixed-width hex, and JSON deny lists are signed over a normalised
 * message.
 */
#include "tests/support/test_pki.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qx::test {

namespace {

// Reports the earliest queued OpenSSL error, or the default text when none is queued, and clears
// the queue so a later failure does not report this one.
[[noreturn]] void fail(const char* what) {
    char buf[256] = "no OpenSSL error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error(std::string("test PKI: ") + what + ": " + buf);
}

// Adapts an OpenSSL free function for unique_ptr, so each handle is released on every path,
// including the throws from fail.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The memory BIO is read-only and reads text in place, so text must outlive the returned Bio.
Bio mem_bio(std::string_view text) {
    Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!b) fail("BIO_new_mem_buf");
    return b;
}

std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
}

// A KeyKind outside the three cases leaves k null and ends in fail.
Pkey generate(KeyKind kind) {
    EVP_PKEY* k = nullptr;
    switch (kind) {
        case KeyKind::P256: k = EVP_EC_gen("P-256"); break;
        case KeyKind::P384: k = EVP_EC_gen("P-384"); break;
        case KeyKind::Rsa2048: k = EVP_RSA_gen(2048); break;
    }
    if (!k) fail("key generation");
    return Pkey(k);
}

Pkey read_key(const std::string& pem) {
    Bio b = mem_bio(pem);
    Pkey k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    if (!k) fail("PEM_read_bio_PrivateKey");
    return k;
}

Cert read_cert(const std::string& pem) {
    Bio b = mem_bio(pem);
    Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    if (!c) fail("PEM_read_bio_X509");
    return c;
}

// The key is written unencrypted: no cipher and no password.
std::string key_pem(EVP_PKEY* key) {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM_write_bio_PrivateKey");
    return bio_text(b.get());
}

// ctx supplies the issuer and subject that extensions such as the key identifiers are derived
// from; ext is freed here because X509_add_ext adds a copy.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext) fail("X509V3_EXT_conf_nid");
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) fail("X509_add_ext");
}

// A certificate for `subject_key`, signed by `issuer_key`; a root when
// `issuer` is null.
Credential make_cert(const CertOptions& opts, EVP_PKEY* subject_key, const std::string& subject_key_pem,
                     X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, the version field being zero-based.
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("X509_new");

    // A given serial is used as is. Otherwise 16 random bytes: clearing the top bit keeps the DER
    // integer positive and setting the low bit keeps the first byte non-zero, so it stays 16 bytes
    // long; a first byte of 0x80 becomes 0x01, 0xff becomes 0x7f.
    std::vector<uint8_t> serial = opts.serial;
    if (serial.empty()) {
        serial.resize(16);
        if (RAND_bytes(serial.data(), 16) != 1) fail("RAND_bytes");
        serial[0] &= 0x7f;
        serial[0] |= 0x01;  // non-zero, 16 bytes
    }
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) fail("serial");
    BN_free(bn);

    // Unless given, validity runs from an hour before now to 365 days, 31,536,000 seconds, after
    // it.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(opts.not_before.value_or(now - 3600))) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                       static_cast<time_t>(opts.not_after.value_or(now + 365 * 86400))))
        fail("validity");

    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(opts.common_name.c_str()), -1, -1, 0) != 1)
        fail("subject");
    // A root names its own subject as issuer; otherwise the issuer's subject is copied.
    if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) fail("issuer");
    if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("X509_set_pubkey");

    X509V3_CTX ctx;
    // A root has no issuer certificate, so it stands as its own issuer in the context and its
    // authority key identifier is taken from itself.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // A CA gets CA:TRUE, with a path length only when path_len is set, and may sign certificates
    // and CRLs; a leaf gets CA:FALSE, and an RSA leaf keyEncipherment as well.
    if (opts.ca) {
        add_ext(cert.get(), &ctx, NID_basic_constraints,
                opts.path_len ? "critical,CA:TRUE,pathlen:" + std::to_string(*opts.path_len) : "critical,CA:TRUE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), &ctx, NID_key_usage,
                EVP_PKEY_get_base_id(subject_key) == EVP_PKEY_RSA ? "critical,digitalSignature,keyEncipherment"
                                                                   : "critical,digitalSignature");
    }
    if (opts.usage == CertOptions::Usage::ServerAuth) add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    if (opts.usage == CertOptions::Usage::ClientAuth) add_ext(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
    if (opts.usage == CertOptions::Usage::AnyOnly) add_ext(cert.get(), &ctx, NID_ext_key_usage, "anyExtendedKeyUsage");
    std::string san;
    for (const auto& d : opts.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : opts.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) add_ext(cert.get(), &ctx, NID_subject_alt_name, san);
    add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    // A root signs itself. SHA-384 is used only for EC signers of at least 384 bits: a P-384
    // issuer signs with SHA-384, P-256 and RSA-2048 issuers with SHA-256.
    EVP_PKEY* signer = issuer ? issuer_key : subject_key;
    const EVP_MD* md = EVP_PKEY_get_bits(signer) >= 384 && EVP_PKEY_get_base_id(signer) == EVP_PKEY_EC
                           ? EVP_sha384()
                           : EVP_sha256();
    if (X509_sign(cert.get(), signer, md) <= 0) fail("X509_sign");

    // cert_der keeps the DER encoding that fingerprint hashes; key_pem is whatever the caller
    // passed, empty for a certificate made from a request.
    Credential out;
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), cert.get()) != 1) fail("PEM_write_bio_X509");
    out.cert_pem = bio_text(b.get());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) fail("i2d_X509");
    out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    out.key_pem = subject_key_pem;
    return out;
}

// " AB:cd\n" becomes "ab:cd"; only ASCII letters are lowered, and an all-whitespace string becomes
// empty.
std::string lower_trimmed(std::string s) {
    const char* ws = " \t\n\r\f\v";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// SHA-256 of the DER certificate in lowercase hex, two digits per byte: 32 bytes give 64
// characters.
std::string Credential::fingerprint() const {
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_Digest(cert_der.data(), cert_der.size(), md, &len, EVP_sha256(), nullptr) != 1) fail("EVP_Digest");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

Credential self_signed(const CertOptions& opts) {
    Pkey key = generate(opts.key);
    return make_cert(opts, key.get(), key_pem(key.get()), nullptr, nullptr);
}

Credential issue(const Credential& issuer, const CertOptions& opts) {
    Pkey key = generate(opts.key);
    Cert issuer_cert = read_cert(issuer.cert_pem);
    Pkey issuer_key = read_key(issuer.key_pem);
    return make_cert(opts, key.get(), key_pem(key.get()), issuer_cert.get(), issuer_key.get());
}

// The request's signature is checked against its own public key first; only that key is taken from
// the request, while subject, extensions and validity come from opts.
std::string issue_for_csr(const Credential& issuer, std::string_view csr_pem, const CertOptions& opts) {
    Bio b = mem_bio(csr_pem);
    std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>> req(
        PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
    if (!req) fail("PEM_read_bio_X509_REQ");
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (!pub || X509_REQ_verify(req.get(), pub) != 1) fail("the request's signature");
    Cert issuer_cert = read_cert(issuer.cert_pem);
    Pkey issuer_key = read_key(issuer.key_pem);
    return make_cert(opts, pub, "", issuer_cert.get(), issuer_key.get()).cert_pem;
}

std::string pem_bundle(std::initializer_list<const Credential*> certs) {
    std::string out;
    for (const Credential* c : certs) out += c->cert_pem;
    return out;
}

// The DER ECDSA signature is unpacked and r and s are each left-padded to 48 bytes, giving 96
// bytes and 192 hex characters; a non-ECDSA signature fails at d2i_ECDSA_SIG.
std::string sign_p384_hex(const Credential& signer, std::string_view message) {
    Pkey key = read_key(signer.key_pem);
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
    size_t len = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha384(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        fail("EVP_DigestSign");
    std::vector<unsigned char> der(len);
    if (EVP_DigestSign(md.get(), der.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
        fail("EVP_DigestSign");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) fail("d2i_ECDSA_SIG");
    unsigned char fixed[96];
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), fixed, 48) != 48 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), fixed + 48, 48) != 48)
        fail("BN_bn2binpad");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : fixed) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Fingerprints are trimmed, lowercased, sorted and deduplicated, so " AB " and "ab" yield one
// "ab"; ordered_json keeps the keys in the order written, so equal content gives equal text.
std::string deny_list_message(const DenyListContent& content) {
    std::vector<std::string> fps;
    for (const auto& f : content.fingerprints) fps.push_back(lower_trimmed(f));
    std::sort(fps.begin(), fps.end());
    fps.erase(std::unique(fps.begin(), fps.end()), fps.end());
    nlohmann::ordered_json body = {{"scope", content.scope},
                                   {"version", content.version},
                                   {"issued_at_ms", content.issued_at_ms},
                                   {"expires_at_ms", content.expires_at_ms},
                                   {"revoked_fingerprints", fps}};
    return body.dump();
}

// The body carries the fingerprints as given, while the signature covers deny_list_message's
// normalised form of the same content.
std::string signed_deny_list(const DenyListContent& content, const Credential& signer) {
    nlohmann::ordered_json body = {{"scope", content.scope},
                                   {"version", content.version},
                                   {"issued_at_ms", content.issued_at_ms},
                                   {"expires_at_ms", content.expires_at_ms},
                                   {"revoked_fingerprints", content.fingerprints}};
    nlohmann::ordered_json envelope = {{"body", body}, {"signature", sign_p384_hex(signer, deny_list_message(content))}};
    return envelope.dump();
}

// An organisation root with a path-length-0 intermediate issues the P-256 client certificate; a
// P-384 transport root's server intermediate issues the localhost leaves. The revoked and unknown
// intermediates each issue leaves with the same names as server.
TestPki::TestPki() {
    org_root = self_signed({.common_name = "Test Organisation Root", .ca = true});
    org_intermediate = issue(org_root, {.common_name = "Test Organisation Intermediate", .ca = true, .path_len = 0});
    collector = issue(org_intermediate,
                      {.common_name = "collector-test", .usage = CertOptions::Usage::ClientAuth, .key = KeyKind::P256});

    transport_root = self_signed({.common_name = "Test Transport Root", .ca = true, .key = KeyKind::P384});
    server_intermediate =
        issue(transport_root, {.common_name = "Test Server Intermediate", .ca = true, .key = KeyKind::P384});
    const CertOptions server_opts{.common_name = "localhost",
                               .dns_names = {"localhost"},
                               .ip_addresses = {"127.0.0.1"},
                               .usage = CertOptions::Usage::ServerAuth};
    server = issue(server_intermediate, server_opts);

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Valid from 30 days ago until a day ago, otherwise identical to server.
    CertOptions expired = server_opts;
    expired.not_before = now - 30 * 86400;
    expired.not_after = now - 86400;
    expired_server = issue(server_intermediate, expired);

    wrong_name_server = issue(server_intermediate, {.common_name = "wrong-name.invalid",
                                                    .dns_names = {"wrong-name.invalid"},
                                                    .usage = CertOptions::Usage::ServerAuth});

    revoked_intermediate =
        issue(transport_root, {.common_name = "Test Revoked Intermediate", .ca = true, .key = KeyKind::P384});
    revoked_server = issue(revoked_intermediate, server_opts);
    expired_revoked_server = issue(revoked_intermediate, expired);

    unknown_root = self_signed({.common_name = "Unknown Root", .ca = true, .key = KeyKind::P384});
    unknown_intermediate =
        issue(unknown_root, {.common_name = "Unknown Intermediate", .ca = true, .key = KeyKind::P384});
    unknown_server = issue(unknown_intermediate, server_opts);
}

// Each chain lists the leaf, then its intermediate; only chain_with_root_pem adds the root.
std::string TestPki::collector_chain_pem() const { return pem_bundle({&collector, &org_intermediate}); }

std::string TestPki::server_chain_pem(const Credential& leaf) const {
    return pem_bundle({&leaf, &server_intermediate});
}

std::string TestPki::revoked_server_chain_pem() const { return pem_bundle({&revoked_server, &revoked_intermediate}); }

std::string TestPki::unknown_server_chain_pem() const { return pem_bundle({&unknown_server, &unknown_intermediate}); }

std::string TestPki::chain_with_root_pem() const { return pem_bundle({&server, &server_intermediate, &transport_root}); }

std::string TestPki::sign_collector_csr(std::string_view csr_pem, const std::string& common_name) const {
    return issue_for_csr(org_intermediate, csr_pem,
                         {.common_name = common_name, .usage = CertOptions::Usage::ClientAuth});
}

// Deny lists are signed with the transport root's P-384 key, which sign_p384_hex's fixed 48-byte
// halves fit.
std::string TestPki::signed_deny_list(const DenyListContent& content) const {
    return qx::test::signed_deny_list(content, transport_root);
}

// Built on first call, once even across threads; it is never deleted, so no destructor runs at
// exit.
const TestPki& shared_pki() {
    static const TestPki* pki = new TestPki;
    return *pki;
}

}  // namespace qx::test
