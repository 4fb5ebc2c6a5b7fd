// Owned OpenSSL objects: the one deleter that frees each kind the code holds,
// the unique_ptr aliases built on it, and the reader of exactly one DER
// certificate.
//
// Thread contract: none of its own. An owned object belongs to one thread at
// a time, as OpenSSL's objects do; the reader may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/asn1err.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qx {

struct OpensslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

template <typename T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

using X509Ptr = OpensslPtr<X509>;
using X509ReqPtr = OpensslPtr<X509_REQ>;
using StorePtr = OpensslPtr<X509_STORE>;
using PkeyPtr = OpensslPtr<EVP_PKEY>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX>;
using Pkcs8Ptr = OpensslPtr<PKCS8_PRIV_KEY_INFO>;

// The certificate whose DER is all of `der`: nullptr when it does not decode
// or bytes follow it, with the reason on the thread's OpenSSL error queue
// (ASN.1's "too long" for bytes that follow). The one reader of a
// certificate's DER.
inline X509Ptr parse_der_exact(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        cert.reset();
        ERR_raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
    }
    return cert;
}

}  // namespace qx
