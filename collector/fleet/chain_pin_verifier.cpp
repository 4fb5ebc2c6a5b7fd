/*
 * Checks a fleet server's TLS chain in two stages. WebPkiVerifier::build turns the pinned PEM into
 * an OpenSSL X509_STORE that the verifier owns. verify runs OpenSSL path validation of a presented
 * chain against that store, at a time and server name the caller gives. ChainPinVerifier::Verify
 * hands gRPC's peer chain to verify_server_chain. That method runs the WebPKI check first, only
 * then looks up each intermediate's SHA-256 fingerprint in the shared deny list, and its outcome
 * becomes the gRPC status.
 */
#include "collector/fleet/chain_pin_verifier.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/keys/certs.hpp"
#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"

namespace qx::collector {

namespace {

// Lowercase hex of the certificate's SHA-256 digest: 32 digest bytes give 64 characters, the form
// the deny list is searched with.
std::string fingerprint(X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    return hex_lower(std::span<const uint8_t>(md, n));
}

// The certificates of a presented chain, in order.
Result<std::vector<X509Ptr>> chain_certs(std::string_view chain_pem) {
    // Each certificate section becomes one DER string and is parsed strictly, keeping the
    // presented order so index 0 is the end-entity certificate; one unparsable section fails the
    // whole chain.
    auto ders = root_store_from_pem(chain_pem);
    if (!ders) return std::move(ders).error().context("parse the presented chain");
    std::vector<X509Ptr> out;
    for (const std::string& der : *ders) {
        X509Ptr x = parse_der_exact(der);
        if (!x) return Error(pem::take_openssl_error()).context("parse the presented chain");
        out.push_back(std::move(x));
    }
    // An empty chain is refused here, so callers may always take element 0 as the leaf.
    if (out.empty()) return Error("the server presented no certificate");
    return out;
}

}  // namespace

Result<std::shared_ptr<const WebPkiVerifier>> WebPkiVerifier::build(std::string_view transport_root_pem) {
    auto ders = root_store_from_pem(transport_root_pem);
    if (!ders) return make_error("parse pinned transport root: {}", ders.error().compact());
    X509_STORE* store = X509_STORE_new();
    if (!store) return make_error("build inner WebPKI verifier: {}", pem::take_openssl_error());
    size_t added = 0;
    for (const std::string& der : *ders) {
        X509Ptr x = parse_der_exact(der);
        if (!x || X509_STORE_add_cert(store, x.get()) != 1) {
            std::string why = pem::take_openssl_error();
            X509_STORE_free(store);
            return make_error("add pinned transport root: {}", why);
        }
        ++added;
    }
    if (added == 0) {
        X509_STORE_free(store);
        return Error("no certificate found in the pinned transport root PEM");
    }
    return std::shared_ptr<const WebPkiVerifier>(new WebPkiVerifier(store, added));
}

WebPkiVerifier::~WebPkiVerifier() { X509_STORE_free(store_); }

Status WebPkiVerifier::verify(std::string_view chain_pem, std::string_view server_name, int64_t now_secs) const {
    auto certs = chain_certs(chain_pem);
    if (!certs) return std::move(certs).error();
    struct StackFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    // The stack only borrows the certificates: sk_X509_free releases the stack, not its entries,
    // and `certs`, declared earlier, outlives both the stack and the context.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    // Element 0 is the certificate under test; elements 1 onward are offered as untrusted
    // intermediates for path building.
    for (size_t i = 1; i < certs->size(); ++i) sk_X509_push(untrusted.get(), (*certs)[i].get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, (*certs)[0].get(), untrusted.get()) != 1)
        return Error(pem::take_openssl_error());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every pinned certificate is an anchor, an intermediate included.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now_secs));
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const std::string name(server_name);
    // The name is tried as an IP literal first; for anything else that call fails, its queued
    // error is dropped and the name is matched as a DNS host name instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Error(pem::take_openssl_error());
    }
    if (X509_verify_cert(ctx.get()) == 1) return {};
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    // Only the two validity-period errors mention the machine's clock; now_secs is multiplied by
    // 1000 because format_utc_minute is given milliseconds.
    if (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED)
        return make_error("invalid peer certificate: {} by this machine's clock, {} ({})",
                          X509_verify_cert_error_string(err), format_utc_minute(now_secs * 1000), kWrongClockHint);
    return make_error("invalid peer certificate: {}", X509_verify_cert_error_string(err));
}

Status ChainPinVerifier::verify_server_chain(std::string_view chain_pem) const {
    // A WebPKI failure returns before the deny list is read; the clock's milliseconds are
    // truncated to seconds, e.g. 1234567 ms becomes 1234 s.
    QX_TRY(inner->verify(chain_pem, server_name_, wall_.now_ms() / 1000));
    auto certs = chain_certs(chain_pem);
    if (!certs) return std::move(certs).error();
    // A lone leaf has no intermediates to look up, so the deny list is not read at all.
    if (certs->size() < 2) return {};
    // The lookup runs inside the list's read callback. std::binary_search needs
    // revoked_fingerprints sorted ascending, in the lowercase hex form fingerprint produces. The
    // first revoked intermediate ends the check.
    return deny->read([&](const CumulativeDenyList& list) -> Status {
        if (list.revoked_fingerprints.empty()) return {};
        for (size_t i = 1; i < certs->size(); ++i) {
            const std::string fp = fingerprint((*certs)[i].get());
            if (std::binary_search(list.revoked_fingerprints.begin(), list.revoked_fingerprints.end(), fp))
                return make_error("server chain presents a revoked (deny-listed) intermediate: {}", fp);
        }
        return {};
    });
}

std::string ChainPinVerifier::describe() const {
    const size_t revoked = deny->read([](const CumulativeDenyList& l) { return l.revoked_fingerprints.size(); });
    return fmt::format("ChainPinVerifier {{ inner: WebPkiVerifier {{ anchors: {} }}, deny: SharedDenyList {{ revoked: {} }} }}",
                       inner->anchors(), revoked);
}

// The answer is synchronous: returning true tells gRPC that sync_status holds the result and the
// callback is not used. Any failure becomes UNAUTHENTICATED with the error's compact text.
bool ChainPinVerifier::Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                              std::function<void(grpc::Status)>, grpc::Status* sync_status) {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    Status st = verify_server_chain(std::string_view(chain.data(), chain.size()));
    *sync_status = st ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().compact());
    return true;
}

}  // namespace qx::collector
