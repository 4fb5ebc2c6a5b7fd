/*
 * Applies a CA bundle delivered by the fleet to the two anchor files under certs/, after taking
 * the lock of certs/. The transport root is seeded when none is pinned, provided check_certs_pem
 * accepts it. Otherwise it is replaced only when check_anchor_rollover passes. The trust bundle is
 * installed only if build_tls_configs accepts it together with the current collector certificate
 * and unsealed key. Each refusal or failure is logged and leaves the file as it was, and
 * write_or_warn does every write at mode 0644.
 */
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/trust_anchors.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/log/log_targets.hpp"
#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/openssl_ptr.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The replacement is given its mode exactly (no umask applies): readable by
// all, writable by the collector alone, as enrolment leaves these files.
constexpr mode_t kAnchorMode = 0644;

// Failures are only logged, so the caller goes on: a failed write of the transport root does not
// stop the trust bundle from being handled.
void write_or_warn(const std::filesystem::path& path, std::string_view text, std::string_view done,
                   std::string_view failed) {
    if (auto st = fs::write_atomic(path, text, {.mode = kAnchorMode}); !st) {
        QX_WARN(log::kLifecycleLogTarget, failed, {"error", st.error().compact()});
        return;
    }
    QX_INFO(log::kLifecycleLogTarget, done);
}

}  // namespace

// Both sets are parsed into DER strings first, and a delivered anchor byte-equal to a pinned one
// passes without further checks. Any other must parse, carry basicConstraints with CA set, and
// verify under some pinned key. Pinned entries that parse_der_exact rejects still count for the
// equality test but verify nothing. Example: pinned {A} and delivered {A, B}, with B signed by A's
// key, succeeds; delivered {B} alone, with B signed only by its own key, fails at #0.
Status check_anchor_rollover(std::string_view pinned_pem, std::string_view delivered_pem) {
    auto delivered = root_store_from_pem(delivered_pem);
    if (!delivered) return std::move(delivered).error().context("parse the delivered anchor set");
    auto pinned = root_store_from_pem(pinned_pem);
    if (!pinned) return std::move(pinned).error().context("parse the pinned anchor set");
    if (delivered->empty()) return Error("the delivered anchor set is empty");

    std::vector<X509Ptr> pinned_certs;
    for (const auto& der : *pinned)
        if (auto c = parse_der_exact(der)) pinned_certs.push_back(std::move(c));

    for (size_t i = 0; i < delivered->size(); ++i) {
        const std::string& der = (*delivered)[i];
        if (std::find(pinned->begin(), pinned->end(), der) != pinned->end()) continue;
        X509Ptr cert = parse_der_exact(der);
        if (!cert) return Error(fmt::format("parse delivered anchor #{}", i));
        int crit = 0;
        auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, &crit, nullptr));
        // X509_get_ext_d2i returns null with crit -2 only for a repeated extension. An absent or
        // undecodable one also returns null, so it reaches the CA test below as not a CA.
        if (!bc && crit == -2)
            return Error(fmt::format("delivered anchor #{} has unreadable basic constraints: {}", i,
                                     "the extension occurs more than once"));
        const bool is_ca = bc && bc->ca;
        BASIC_CONSTRAINTS_free(bc);
        if (!is_ca) return Error(fmt::format("delivered anchor #{} is not a CA certificate", i));
        bool verified = false;
        for (const auto& p : pinned_certs) {
            EVP_PKEY* key = X509_get0_pubkey(p.get());
            // X509_verify returns 1 only on a good signature; 0 and negative errors both leave the
            // anchor unverified.
            if (key && X509_verify(cert.get(), key) == 1) {
                verified = true;
                break;
            }
        }
        if (!verified)
            return Error(fmt::format("delivered anchor #{} is neither already pinned nor cross-signed by a pinned "
                                     "anchor \u2014 refusing to adopt it",
                                     i));
    }
    return {};
}

void apply_ca_bundle(const IdentityContext& ctx, std::string_view trust_bundle_pem,
                     std::string_view transport_root_pem, std::chrono::milliseconds lock_wait,
                     const SteadyClock& clock) {
    const auto certs = identity_cert_dir(ctx.data_dir);
    const IdentityPaths identity = identity_paths(ctx.data_dir);
    // Both files are read, checked and replaced under the lock of certs/.
    auto lock = lock_cert_dir(certs, lock_wait, clock);
    // Without the lock neither file is read or written, so another writer's files are left alone.
    if (!lock) {
        QX_WARN(log::kLifecycleLogTarget,
                "Cannot lock the certificate directory for the CA bundle \u2014 keeping the current anchors",
                {"error", lock.error().compact()});
        return;
    }

    // A. The pinned transport root.
    if (!text::is_blank(transport_root_pem)) {
        const auto root_path = identity.transport_root_crt;
        // A NotFound read falls to the seeding branch below, the same as a blank file.
        auto pinned = read_data_file(ctx.data_dir, DataFile::TransportRootCrt, kCertFileMaxBytes);
        if (!pinned && pinned.error().kind() != ErrorKind::NotFound) {
            // Only a missing or blank root is seeded: one that cannot be read
            // is not replaced without the rollover check.
            QX_WARN(log::kLifecycleLogTarget, "Cannot read the pinned transport root \u2014 keeping it",
                    {"error", pinned.error().compact()});
        } else if (!pinned || text::is_blank(*pinned)) {
            // Nothing to check it against: it must at least hold certificates.
            if (auto usable = check_certs_pem(transport_root_pem); !usable)
                QX_WARN(log::kLifecycleLogTarget, "Rejecting the delivered transport root \u2014 it holds no usable certificate",
                        {"error", usable.error().compact()});
            else
                write_or_warn(root_path, transport_root_pem, "Seeded the pinned transport root from the stream",
                              "Failed to write updated transport root");
        } else if (*pinned != transport_root_pem) {
            // The files are compared as text, so the same certificates in other PEM formatting
            // still reach the check, pass it by DER equality, and are rewritten.
            if (auto ok = check_anchor_rollover(*pinned, transport_root_pem); !ok) {
                QX_WARN(log::kLifecycleLogTarget,
                        "REFUSED an unauthenticated transport-root update \u2014 an anchor change must be "
                        "cross-signed by the anchor it replaces. Re-enrol this collector if the fleet's root "
                        "genuinely changed outside a rollover.",
                        {"error", ok.error().compact()});
            } else {
                write_or_warn(root_path, transport_root_pem, "Updated pinned transport root from the stream",
                              "Failed to write updated transport root");
            }
        }
    }

    // B. The organisation's trust bundle.
    const auto& ca_path = identity.ca_crt;
    // An unchanged bundle ends here without touching the identity. A ca.crt that cannot be read
    // counts as changed, so it is installed after the check below.
    if (auto current = read_data_file(ctx.data_dir, DataFile::CaCrt, kCertFileMaxBytes);
        current && *current == trust_bundle_pem)
        return;
    QX_INFO(log::kLifecycleLogTarget, "Received updated CA trust bundle \u2014 installing");
    auto chain = read_data_file(ctx.data_dir, DataFile::CollectorCrt, kCertFileMaxBytes);
    if (!chain) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to read collector cert for CA bundle update",
                {"error", chain.error().compact()});
        return;
    }
    auto sealed = read_data_file(ctx.data_dir, DataFile::CollectorKeyEnc, kSealedKeyMaxBytes);
    if (!sealed) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to read collector key for CA bundle update",
                {"error", sealed.error().compact()});
        return;
    }
    {
        auto key = open_sealed_private_key(*sealed, ctx.dek);
        if (!key) {
            QX_WARN(log::kLifecycleLogTarget, "Failed to decrypt collector key for CA bundle update",
                    {"error", key.error().compact()});
            return;
        }
        // The new bundle is accepted only if it forms a working TLS configuration with this chain
        // and key; otherwise nothing is written.
        auto config = build_tls_configs(*chain, key->view(), trust_bundle_pem);
        if (!config) {
            QX_WARN(log::kLifecycleLogTarget, "Rejecting CA bundle \u2014 does not combine with the current identity",
                    {"error", config.error().compact()});
            return;
        }
    }  // the unsealed key is wiped here
    // The write comes after the block, so the unsealed key is gone before the file changes.
    write_or_warn(ca_path, trust_bundle_pem, "CA trust bundle installed", "Failed to write CA trust bundle");
}

}  // namespace qx::collector
