/*
 * Makes a new ECDSA P-256 key and a PKCS#10 request for it, and returns both as PEM text.
 * generate_key_and_csr generates the key, encodes it as PKCS#8 DER into a wiped buffer, builds and
 * signs the request with the same key, and only then PEM-encodes the two. pem_encode writes
 * straight into a SecretString sized in advance, so the base64 of the key is held in that one
 * buffer. Failures carry OpenSSL's pending reason with a context naming the step.
 */
#include "core/keys/csr.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"

namespace qx {

namespace {

// The document size of a P-256 key: the SEQUENCE header (3), version (3),
// the algorithm identifier (21) and the OCTET STRING (2 + 109) holding the
// ECPrivateKey without its curve parameters.
constexpr size_t kPkcs8Size = 138;

// Takes the pending OpenSSL reason, so the error queue is empty after each failure.
Error openssl_error(std::string context) { return Error(pem::take_openssl_error()).context(std::move(context)); }

// The PKCS#8 document of the key, in a buffer wiped when released.
Result<SecretString> pkcs8_der(EVP_PKEY* key) {
    // EVP_PKEY2PKCS8 returns a structure that Pkcs8Ptr frees on each return path.
    Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return openssl_error("encode the private key");
    unsigned char* der = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (len <= 0) return openssl_error("encode the private key");
    SecretString out(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
    // The DER buffer held the private key, so it is cleared before being freed.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    // A document of any other size is refused, with both sizes in the message.
    if (out.size() != kPkcs8Size)
        return make_error("the private key document has {} bytes, not {}", out.size(), kPkcs8Size);
    return out;
}

Status add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    // The value is added as a UTF8String with -1 (append after the last entry) and 0 (a new RDN),
    // so CN comes before O in the subject.
    if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        return Error(pem::take_openssl_error());
    return {};
}

Result<std::string> csr_der(EVP_PKEY* key, std::string_view common_name) {
    X509ReqPtr req(X509_REQ_new());
    // Version 0 is the encoding of PKCS#10 version 1.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Error(pem::take_openssl_error());
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    QX_TRY(add_utf8_entry(subject, NID_commonName, common_name));
    QX_TRY(add_utf8_entry(subject, NID_organizationName, kCsrOrganisation));
    // The request carries the public key and is signed with the private key of the same pair,
    // using SHA-256.
    if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
        return Error(pem::take_openssl_error());
    unsigned char* der = nullptr;
    int len = i2d_X509_REQ(req.get(), &der);
    if (len <= 0) return Error(pem::take_openssl_error());
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    // The request holds no secret, so its buffer is freed without being cleared.
    OPENSSL_free(der);
    return out;
}

}  // namespace

// Each 48-byte slice of input becomes one 64-character base64 line. For 138 bytes: chars = 140 / 3
// * 4 = 184 and lines = 247 / 64 = 3 (64, 64 and 56 characters), one line feed each. Empty input
// gives only the BEGIN and END lines.
SecretString pem_encode(std::string_view label, std::string_view der) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
    const std::string end = "-----END " + std::string(label) + "-----\n";
    const size_t chars = (der.size() + 2) / 3 * 4;
    const size_t lines = (chars + 63) / 64;
    SecretString out(begin.size() + chars + lines + end.size());
    char* p = out.data();
    p = std::copy(begin.begin(), begin.end(), p);
    for (size_t at = 0; at < der.size(); at += 48) {
        const size_t n = std::min<size_t>(48, der.size() - at);
        // Writes the line and a NUL over the place of its line feed.
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p),
                                      reinterpret_cast<const unsigned char*>(der.data() + at), static_cast<int>(n));
        // `written` is the count of base64 characters, without the NUL, so the line feed written
        // next replaces that NUL.
        p += written;
        *p++ = '\n';
    }
    // The END line fills the last of the buffer; its size was counted exactly above, so nothing is
    // left over.
    std::copy(end.begin(), end.end(), p);
    return out;
}

Result<KeyAndCsr> generate_key_and_csr(std::string_view common_name) {
    // EVP_PKEY_Q_keygen with "EC" and "P-256" makes a key pair on that named curve.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return openssl_error("Failed to generate key pair");
    auto der = pkcs8_der(key.get());
    if (!der) return std::move(der).error().context("Failed to generate key pair");
    auto csr = csr_der(key.get(), common_name);
    if (!csr) return std::move(csr).error().context("Failed to generate CSR");
    KeyAndCsr out;
    // The request is public, so its PEM is copied out into a plain std::string.
    out.csr_pem = std::string(pem_encode("CERTIFICATE REQUEST", *csr).view());
    // The key's PEM stays in a SecretString, and `der` is released when this function returns.
    out.key_pem = pem_encode("PRIVATE KEY", der->view());
    return out;
}

}  // namespace qx
