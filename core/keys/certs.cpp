/*
 * Reads PEM text section by section through pem::Reader and uses OpenSSL to turn its certificates
 * and private keys into facts, fingerprints, DER lists, checks and a mutual-TLS server context.
 * Each public function makes its own reader and pulls sections until next() fails or yields an
 * empty result at the end of the text, treating only CERTIFICATE sections as certificates. OpenSSL
 * objects are held by the owning pointer types of openssl_ptr.hpp, so an early return frees them.
 * On a failed OpenSSL call, pem::take_openssl_error turns the pending reason into the error text
 * and leaves the queue empty for the next call.
 */
#include "core/keys/certs.hpp"

#include <ctime>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"

namespace qx {

namespace {

// Compared as an exact label, so a section labelled, say, "TRUSTED CERTIFICATE" is not a
// certificate here.
constexpr std::string_view kCertificate = "CERTIFICATE";

// The content bytes of a DER TLV (its tag and length skipped).
std::string_view der_content(std::string_view tlv) {
    // Fewer than two bytes cannot hold a tag and a length, so the content is empty.
    if (tlv.size() < 2) return {};
    // Byte 0 is the tag; byte 1 starts the length. A short-form length is the byte itself: 02 01
    // 05 gives the one content byte 05.
    size_t pos = 1;
    size_t len = static_cast<unsigned char>(tlv[pos++]);
    // Long form: the low seven bits count the length bytes that follow, read big-endian; 02 81 80
    // ... gives a length of 128 starting at byte 3. The loop stops early if the text ends first.
    if (len & 0x80) {
        size_t n = len & 0x7f;
        len = 0;
        for (size_t i = 0; i < n && pos < tlv.size(); ++i) len = len << 8 | static_cast<unsigned char>(tlv[pos++]);
    }
    // substr clamps a length that runs past the end, so a truncated TLV gives the bytes that are
    // there.
    return tlv.substr(pos, len);
}

// The serial as hexadecimal of its INTEGER content bytes. A DER INTEGER with its high bit set
// carries a leading 00, so serial 0x80 encodes as 02 02 00 80, gives "0080" and is cut to "80".
std::string serial_hex_of(const X509* cert) {
    unsigned char* der = nullptr;
    // i2d allocates the DER buffer into `der`, which OPENSSL_free releases whether or not the
    // encoding succeeded.
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    std::string hex;
    if (n > 0) hex = hex_lower(der_content(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n))));
    OPENSSL_free(der);
    // Leading "00" pairs are dropped whole, never a single digit, so "000a" becomes "0a".
    size_t zeros = 0;
    while (zeros + 2 <= hex.size() && hex.compare(zeros, 2, "00") == 0) zeros += 2;
    hex.erase(0, zeros);
    // Zero (02 01 00) strips to nothing, as does a failed encoding, and both become "0".
    return hex.empty() ? "0" : hex;
}

// ALPN callback for the server: SSL_select_next_proto is given our list first, so our order of
// preference wins over the client's order.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // Ours in order of preference, as length-prefixed names.
    static const unsigned char ours[] = "\x02h2\x08http/1.1";
    // `sizeof ours - 1` drops the string literal's terminating NUL from the protocol list.
    unsigned char* chosen = nullptr;
    // With no protocol in common the handshake is ended with a fatal alert rather than going on
    // without ALPN.
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    // `chosen` points into one of the two lists, both of which outlive the callback, so the
    // pointer can be handed back.
    return SSL_TLSEXT_ERR_OK;
}

// The traditional RSA and EC labels and the PKCS#8 label; an encrypted PKCS#8 section is not
// counted as a key.
bool is_private_key_label(std::string_view label) {
    return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The traditional RSA and EC forms carry no algorithm identifier, so their type is given; a PKCS#8
// document names its own algorithm and d2i_AutoPrivateKey reads it from the DER.
PkeyPtr parse_private_key(const pem::Section& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
    auto len = static_cast<long>(s.der.size());
    if (s.label == "RSA PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (s.label == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, len));
}

// The first private-key section of a PEM text.
Result<pem::Section> first_private_key_section(std::string_view key_pem) {
    // Sections of other labels, such as certificates in the same file, are passed over; an
    // undecodable section before the key ends the search with an error, and the end of the text
    // without a key section is an error too.
    pem::Reader reader(key_pem);
    while (true) {
        auto next = reader.next();
        if (!next.ok()) return std::move(next).error().context("Failed to parse a private key from PEM");
        if (!*next) return Error("Failed to parse a private key from PEM");
        // Moves the section out of the reader's result so its DER bytes are not copied.
        if (is_private_key_label((*next)->label)) return std::move(**next);
    }
}

}  // namespace

void TlsServerConfig::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

// Each byte gives its high nibble then its low nibble, so 0xa7 becomes "a7"; an empty input gives
// an empty string.
std::string hex_lower(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<CertFacts> cert_facts_from_pem(std::string_view pem_text) {
    // Only the first CERTIFICATE section is read; sections of other labels before it are skipped,
    // and later certificates are ignored.
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        if (!next.ok()) return std::move(next).error().context("No valid certificate found in PEM");
        if (!*next) return Error("No valid certificate found in PEM");
        const pem::Section& s = **next;
        if (s.label != kCertificate) continue;
        X509Ptr cert = parse_der_exact(s.der.view());
        if (!cert) return Error(pem::take_openssl_error()).context("Failed to parse certificate DER");
        // ASN1_TIME_to_tm fills the broken-down times, and timegm reads them as UTC, giving Unix
        // seconds that do not depend on the local time zone.
        struct tm after {}, before {};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &after) != 1 ||
            ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &before) != 1)
            return Error(pem::take_openssl_error()).context("Failed to parse certificate DER");
        return CertFacts{serial_hex_of(cert.get()), static_cast<int64_t>(timegm(&after)),
                         static_cast<int64_t>(timegm(&before))};
    }
}

// Each CERTIFICATE section is hashed as its raw DER bytes, whether or not they parse as a
// certificate.
std::vector<std::string> pem_cert_fingerprints(std::string_view pem_text) {
    std::vector<std::string> out;
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        // A decoding error is passed over rather than returned, so one bad section does not hide
        // the fingerprints of the others.
        if (!next.ok()) continue;  // an undecodable section is skipped
        if (!*next) break;
        const pem::Section& s = **next;
        if (s.label != kCertificate) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(s.der.data(), s.der.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
            // A failed digest leaves its reason queued; it is discarded so that a later OpenSSL
            // call does not report it.
            pem::take_openssl_error();
            continue;
        }
        out.push_back(hex_lower(std::span<const uint8_t>(digest, len)));
    }
    return out;
}

// The DER bytes are returned unparsed; check_certs_pem parses them.
Result<std::vector<std::string>> certs_from_pem(std::string_view pem_text) {
    std::vector<std::string> out;
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        if (!next.ok()) return std::move(next).error().context("Failed to parse certificates from PEM");
        if (!*next) break;
        if ((*next)->label == kCertificate) out.emplace_back((*next)->der.view());
    }
    // Fails on an empty result, so a caller may take front() or [0] of a successful result.
    if (out.empty()) return Error("No certificates found in PEM");
    return out;
}

Status check_certs_pem(std::string_view pem_text) {
    auto certs = certs_from_pem(pem_text);
    if (!certs.ok()) return std::move(certs).error();
    for (const std::string& der : *certs)
        if (!parse_der_exact(der)) return Error(pem::take_openssl_error()).context("Failed to parse certificate DER");
    return {};
}

Status check_private_key_pem(std::string_view key_pem) {
    auto section = first_private_key_section(key_pem);
    if (!section.ok()) return std::move(section).error();
    if (!parse_private_key(*section))
        return Error(pem::take_openssl_error()).context("Failed to parse a private key from PEM");
    return {};
}

// Only the first certificate of cert_pem is compared, as the leaf; the others are not parsed here.
Status check_cert_matches_key(std::string_view cert_pem, std::string_view key_pem) {
    auto certs = certs_from_pem(cert_pem);
    if (!certs.ok()) return std::move(certs).error();
    // front() exists because certs_from_pem fails on a text without certificates.
    X509Ptr leaf = parse_der_exact(certs->front());
    if (!leaf) return Error(pem::take_openssl_error()).context("Failed to parse certificate DER");
    auto section = first_private_key_section(key_pem);
    if (!section.ok()) return std::move(section).error();
    PkeyPtr key = parse_private_key(*section);
    if (!key) return Error(pem::take_openssl_error()).context("Failed to parse a private key from PEM");
    // Compares the public parts only; a key of another algorithm is no match either.
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        // The queued reason is dropped so it neither appears in this error nor in a later call's.
        pem::take_openssl_error();  // "key values mismatch" and the like: the message below says it
        return Error("the certificate's public key does not match the private key");
    }
    return {};
}

// Same reading as certs_from_pem, except that a text without certificates returns an empty list
// instead of an error.
Result<std::vector<std::string>> root_store_from_pem(std::string_view pem_text) {
    std::vector<std::string> out;
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        if (!next.ok()) return std::move(next).error().context("Failed to parse certificates from PEM");
        if (!*next) return out;
        if ((*next)->label == kCertificate) out.emplace_back((*next)->der.view());
    }
}

// Every input is parsed and checked before the context is built; each failure returns early, and
// the owning pointers free what was made so far.
Result<TlsServerConfig> build_tls_configs(std::string_view chain_pem, std::string_view key_pem,
                                          std::string_view ca_pem) {
    // 1. The chain.
    auto chain = certs_from_pem(chain_pem);
    if (!chain.ok()) return std::move(chain).error();

    // 2. The first private-key section.
    auto key_section = first_private_key_section(key_pem);
    if (!key_section.ok()) return std::move(key_section).error();

    // 3. The trust anchors, in a fresh store.
    auto anchors = certs_from_pem(ca_pem);
    if (!anchors.ok()) return std::move(anchors).error();
    // The store is owned by StorePtr until the context takes it over below, so an early return
    // frees it.
    StorePtr store(X509_STORE_new());
    if (!store) return Error(pem::take_openssl_error()).context("Failed to add CA certificate to root store");
    for (const std::string& der : *anchors) {
        X509Ptr ca = parse_der_exact(der);
        if (!ca || X509_STORE_add_cert(store.get(), ca.get()) != 1)
            return Error(pem::take_openssl_error()).context("Failed to add CA certificate to root store");
    }

    // 4. Client certificates required and checked against that store.
    TlsServerConfig config(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = config.native();
    if (!ctx) return Error(pem::take_openssl_error()).context("Failed to build client certificate verifier");
    // The context takes ownership of the store, so release() keeps the StorePtr from freeing it a
    // second time.
    SSL_CTX_set_cert_store(ctx, store.release());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    // 5. TLS 1.2 and 1.3 only.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return Error(pem::take_openssl_error()).context("Failed to set protocol versions");

    // 6. The chain and the key as the one identity; the key must be the leaf's.
    auto identity_error = [] { return Error(pem::take_openssl_error()).context("Failed to build server TLS config"); };
    // The key and leaf were already read as sections and DER above; here they are parsed into
    // OpenSSL objects.
    PkeyPtr key = parse_private_key(*key_section);
    if (!key) return identity_error();
    X509Ptr leaf = parse_der_exact((*chain)[0]);
    if (!leaf) return identity_error();
    // The certificates after the leaf, which are sent with it as the chain; with a one-certificate
    // chain this stack stays empty.
    STACK_OF(X509)* rest = sk_X509_new_null();
    if (!rest) return identity_error();
    bool ok = true;
    // Stops at the first certificate that does not parse or cannot be pushed; `ok` is in the loop
    // condition for this.
    for (size_t i = 1; i < chain->size() && ok; ++i) {
        X509Ptr c = parse_der_exact((*chain)[i]);
        ok = c && sk_X509_push(rest, c.get()) > 0;
        // After a successful push the stack owns the certificate, so the owning pointer lets go of
        // it.
        if (ok) c.release();
    }
    // The last argument 1 replaces any identity already set; SSL_CTX_check_private_key then
    // confirms that the key belongs to the leaf.
    ok = ok && SSL_CTX_use_cert_and_key(ctx, leaf.get(), key.get(), rest, 1) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    // The stack and its certificates are freed here on success and on failure alike.
    sk_X509_pop_free(rest, X509_free);
    if (!ok) return identity_error();

    // 7. ALPN.
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    // ALPN is set last, after every step that could fail, on the context the result now owns.
    return config;
}

}  // namespace qx
