#include "collector/fleet/chain_pin_verifier.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/keys/certs.hpp"
#include "core/keys/openssl_ptr.hpp"

namespace qx::collector {

namespace {

std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The PEM sections of a text: (label, DER) in order; a syntax error fails.
Result<std::vector<std::pair<std::string, std::string>>> pem_sections(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const unsigned long e = ERR_peek_last_error();
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return out;
            }
            return Error(openssl_reason());
        }
        out.emplace_back(name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

Result<X509Ptr> x509_from_der(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return Error(openssl_reason());
    return x;
}

std::string fingerprint(X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    return hex_lower(std::span<const uint8_t>(md, n));
}

// The certificates of a presented chain, in order.
Result<std::vector<X509Ptr>> chain_certs(std::string_view chain_pem) {
    auto sections = pem_sections(chain_pem);
    if (!sections) return std::move(sections).error().context("parse the presented chain");
    std::vector<X509Ptr> out;
    for (const auto& [label, der] : *sections) {
        if (label != "CERTIFICATE") continue;
        auto x = x509_from_der(der);
        if (!x) return std::move(x).error().context("parse the presented chain");
        out.push_back(std::move(*x));
    }
    if (out.empty()) return Error("the server presented no certificate");
    return out;
}

}  // namespace

Result<std::shared_ptr<const WebPkiVerifier>> WebPkiVerifier::build(std::string_view transport_root_pem) {
    auto sections = pem_sections(transport_root_pem);
    if (!sections) return make_error("parse pinned transport root: {}", sections.error().compact());
    X509_STORE* store = X509_STORE_new();
    if (!store) return make_error("build inner WebPKI verifier: {}", openssl_reason());
    size_t added = 0;
    for (const auto& [label, der] : *sections) {
        if (label != "CERTIFICATE") continue;
        auto x = x509_from_der(der);
        if (!x || X509_STORE_add_cert(store, x ? x->get() : nullptr) != 1) {
            std::string why = x ? openssl_reason() : x.error().compact();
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
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (size_t i = 1; i < certs->size(); ++i) sk_X509_push(untrusted.get(), (*certs)[i].get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, (*certs)[0].get(), untrusted.get()) != 1)
        return Error(openssl_reason());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Every pinned certificate is an anchor, an intermediate included.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now_secs));
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    const std::string name(server_name);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Error(openssl_reason());
    }
    if (X509_verify_cert(ctx.get()) == 1) return {};
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED)
        return make_error("invalid peer certificate: {} by this machine's clock, {} ({})",
                          X509_verify_cert_error_string(err), format_utc_minute(now_secs * 1000), kWrongClockHint);
    return make_error("invalid peer certificate: {}", X509_verify_cert_error_string(err));
}

Status ChainPinVerifier::verify_server_chain(std::string_view chain_pem) const {
    QX_TRY(inner->verify(chain_pem, server_name_, wall_.now_ms() / 1000));
    auto certs = chain_certs(chain_pem);
    if (!certs) return std::move(certs).error();
    if (certs->size() < 2) return {};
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

bool ChainPinVerifier::Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                              std::function<void(grpc::Status)>, grpc::Status* sync_status) {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    Status st = verify_server_chain(std::string_view(chain.data(), chain.size()));
    *sync_status = st ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().compact());
    return true;
}

}  // namespace qx::collector
