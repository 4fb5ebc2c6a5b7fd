// The fleet server's certificate check: the whole chain validated against
// the pinned transport root alone (no system roots), then no intermediate
// the server presents may be on the deny list. Installed in gRPC's TLS
// options as an external verifier with gRPC's own server check turned off,
// so that this is the only check that decides.
//
// Thread contract: a verifier is made per session and only read afterwards;
// verify calls are safe from any thread (gRPC calls them from its handshake
// threads). The deny list is read under its shared lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/tls_certificate_verifier.h>

#include "collector/enrolment/deny_list_store.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

struct x509_store_st;

namespace qx::collector {

// Standard path validation (RFC 5280 as OpenSSL implements it) against a
// store holding only the pinned certificates, each of them an anchor:
// TLS-server purpose, validity at the given time, the server name as a DNS
// name or an IP address.
class WebPkiVerifier {
public:
    // From the PEM text of transport-root.crt: certificate sections are
    // pinned, other sections skipped. Errors: "parse pinned transport root:
    // {}", "add pinned transport root: {}", "no certificate found in the
    // pinned transport root PEM", "build inner WebPKI verifier: {}".
    static Result<std::shared_ptr<const WebPkiVerifier>> build(std::string_view transport_root_pem);

    ~WebPkiVerifier();
    WebPkiVerifier(const WebPkiVerifier&) = delete;
    WebPkiVerifier& operator=(const WebPkiVerifier&) = delete;

    // `chain_pem`: the end-entity certificate first, then the intermediates
    // as presented. The error is OpenSSL's reason for the first failure.
    Status verify(std::string_view chain_pem, std::string_view server_name, int64_t now_secs) const;

    size_t anchors() const { return anchors_; }

private:
    WebPkiVerifier(x509_store_st* store, size_t anchors) : store_(store), anchors_(anchors) {}
    x509_store_st* store_;
    size_t anchors_;
};

class ChainPinVerifier final : public grpc::experimental::ExternalCertificateVerifier {
public:
    ChainPinVerifier(std::shared_ptr<const WebPkiVerifier> web_pki, std::shared_ptr<const SharedDenyList> deny_list,
                     std::string server_name, const WallClock& wall = system_wall_clock())
        : inner(std::move(web_pki)), deny(std::move(deny_list)), server_name_(std::move(server_name)), wall_(wall) {}

    // The standard check first (its error unchanged), then each presented
    // intermediate's SHA-256 fingerprint against the deny list: "server chain
    // presents a revoked (deny-listed) intermediate: {64 hex digits}". The
    // end-entity certificate is never looked up.
    Status verify_server_chain(std::string_view chain_pem) const;

    // "ChainPinVerifier { inner: WebPkiVerifier { anchors: N }, deny: SharedDenyList { revoked: M } }"
    std::string describe() const;

    bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
                std::function<void(grpc::Status)> callback, grpc::Status* sync_status) override;
    void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

    const std::shared_ptr<const WebPkiVerifier> inner;
    const std::shared_ptr<const SharedDenyList> deny;

private:
    std::string server_name_;
    const WallClock& wall_;
};

}  // namespace qx::collector
