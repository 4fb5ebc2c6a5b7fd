/*
 * Serves the fleet server's renewal in two calls. start_renewal generates a key and CSR and keeps
 * the key PEM in the command context's staged_renewal_key cell. apply_renewed_certificate takes
 * that key out, checks the delivered chain against the first certificate of ca.crt and against the
 * key's public key, then, under the lock of certs/, seals the key with the DEK, runs a final TLS
 * check and swaps collector.crt and collector.key.enc through IdentitySwap. Failures before the
 * lock is held put the key back; later ones drop it.
 */
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/identity_swap.hpp"
#include "collector/enrolment/renewal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "core/log/log_targets.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/csr.hpp"
#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"
#include "core/keys/sealed_key.hpp"
#include "core/log/log.hpp"

namespace qx::collector {

namespace {

// An extension that must occur exactly once and decode: nullptr otherwise.
template <typename T>
std::unique_ptr<T, void (*)(T*)> one_ext(X509* cert, int nid, void (*free_fn)(T*), int* crit_out = nullptr) {
    // X509_get_ext_d2i returns null both when the extension is absent (crit -1) and when it occurs
    // more than once (crit -2); crit_out lets a caller tell these apart.
    int crit = 0;
    auto* v = static_cast<T*>(X509_get_ext_d2i(cert, nid, &crit, nullptr));
    if (crit_out) *crit_out = crit;
    return {v, free_fn};
}

// Requires basicConstraints with the CA flag set. pathlen_out, when given, receives a copy of the
// path length, or null when none is stated, and the caller must free it.
bool is_ca(X509* cert, ASN1_INTEGER** pathlen_out = nullptr) {
    auto bc = one_ext<BASIC_CONSTRAINTS>(cert, NID_basic_constraints, BASIC_CONSTRAINTS_free);
    if (!bc || !bc->ca) return false;
    if (pathlen_out) *pathlen_out = bc->pathlen ? ASN1_INTEGER_dup(bc->pathlen) : nullptr;
    return true;
}

// Bit 5 of the key usage bits is keyCertSign; a missing or duplicated extension gives false.
bool has_key_cert_sign(X509* cert) {
    auto ku = one_ext<ASN1_BIT_STRING>(cert, NID_key_usage, ASN1_BIT_STRING_free);
    return ku && ASN1_BIT_STRING_get_bit(ku.get(), 5) == 1;
}

// `message` holds one {} for the reason: the OpenSSL error text, or "signature mismatch" when
// there is none, e.g. "Intermediate is not signed by the root: signature mismatch". An issuer
// without a readable public key fails the same way.
Status verified_by(X509* cert, X509* issuer, std::string_view message) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    if (key && X509_verify(cert, key) == 1) return {};
    std::string why = pem::take_openssl_error();
    if (why.empty()) why = "signature mismatch";
    return Error(fmt::format(fmt::runtime(std::string(message)), why));
}

// The DER of the certificate's SubjectPublicKeyInfo, the same encoding key_spki gives for a
// private key, so the two compare byte for byte.
std::string spki_der(X509* cert) {
    unsigned char* buf = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &buf);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(buf);
    return out;
}

// The staged key's SubjectPublicKeyInfo, or an error.
Result<std::string> key_spki(std::string_view key_pem) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) {
        (void)pem::take_openssl_error();
        return Error("Staged renewal key is not valid PEM");
    }
    unsigned char* buf = nullptr;
    const int n = i2d_PUBKEY(key.get(), &buf);
    std::string out = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(buf);
    return out;
}

// Certificate sections of a text in order; undecodable and other sections skipped.
std::vector<std::string> cert_sections(std::string_view text) {
    std::vector<std::string> out;
    pem::Reader reader(text);
    while (true) {
        auto next = reader.next();
        // A section that fails to decode is passed over; an empty result from next() ends the
        // text.
        if (!next.ok()) continue;
        if (!*next) return out;
        if ((*next)->label == "CERTIFICATE") out.emplace_back((*next)->der.view());
    }
}

// The first certificate of ca.crt; a malformed section before it fails.
Result<std::string> org_root(std::string_view text) {
    pem::Reader reader(text);
    while (true) {
        auto next = reader.next();
        // Unlike cert_sections, a decoding error or the end of the text before any certificate
        // fails; sections with other labels before it are skipped.
        if (!next.ok() || !*next) return Error("Stored org root PEM is missing or malformed");
        if ((*next)->label == "CERTIFICATE") return std::string((*next)->der.view());
    }
}

// Overwrites the cell with the key, so a rejected or postponed certificate leaves the staged key
// for a later delivery.
void put_back(FleetCommandContext& commands, SecretString key) { *commands.staged_renewal_key.lock() = std::move(key); }

}  // namespace

std::optional<std::string> start_renewal(FleetCommandContext& commands) {
    QX_INFO(log::kLifecycleLogTarget, "Renewal requested by fleet server \u2014 generating new keypair and CSR");
    // Only the key PEM is kept, and only in memory; nothing is written to disk until a renewed
    // certificate is accepted.
    auto made = generate_key_and_csr(hostname_or_unknown());
    if (!made) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to generate renewal keypair/CSR", {"error", made.error().message()});
        return std::nullopt;
    }
    *commands.staged_renewal_key.lock() = std::move(made->key_pem);  // the earlier key is wiped
    QX_INFO(log::kLifecycleLogTarget, "CSR generated, sending to fleet server for signing");
    return std::move(made->csr_pem);
}

Status check_renewal_chain(std::string_view leaf_der, std::string_view intermediate_der, std::string_view root_der) {
    X509Ptr leaf = parse_der_exact(leaf_der);
    if (!leaf) return Error("Failed to parse leaf certificate");
    X509Ptr inter = parse_der_exact(intermediate_der);
    if (!inter) return Error("Failed to parse intermediate certificate");
    X509Ptr root = parse_der_exact(root_der);
    if (!root) return Error("Failed to parse root certificate");

    int crit = 0;
    auto leaf_bc = one_ext<BASIC_CONSTRAINTS>(leaf.get(), NID_basic_constraints, BASIC_CONSTRAINTS_free, &crit);
    // A duplicated basicConstraints on the leaf is refused; an absent one (crit -1) counts as
    // non-CA.
    if (!leaf_bc && crit == -2) return Error("Leaf basic constraints are unreadable: duplicate extension");
    if (leaf_bc && leaf_bc->ca) return Error("Leaf certificate is marked as a CA");

    auto eku = one_ext<EXTENDED_KEY_USAGE>(leaf.get(), NID_ext_key_usage, EXTENDED_KEY_USAGE_free);
    bool usage = false;
    // A missing or duplicated extended key usage leaves usage false; one serverAuth or clientAuth
    // entry among others suffices.
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i));
        usage = usage || nid == NID_server_auth || nid == NID_client_auth;
    }
    if (!usage) return Error("Leaf certificate lacks a serverAuth/clientAuth extended key usage");

    ASN1_INTEGER* pathlen = nullptr;
    if (!is_ca(inter.get(), &pathlen)) return Error("Intermediate certificate is not a CA");
    // The intermediate's path length must be stated and exactly 0; an absent one (null) is
    // refused.
    const bool zero = pathlen && ASN1_INTEGER_get(pathlen) == 0;
    ASN1_INTEGER_free(pathlen);
    if (!zero) return Error("Intermediate must carry path length constraint 0");
    if (!has_key_cert_sign(inter.get())) return Error("Intermediate certificate lacks the keyCertSign key usage");
    if (!is_ca(root.get())) return Error("Root certificate is not a CA");
    if (!has_key_cert_sign(root.get())) return Error("Root certificate lacks the keyCertSign key usage");

    if (auto st = verified_by(leaf.get(), inter.get(), "Leaf is not signed by the intermediate: {}"); !st) return st;
    if (auto st = verified_by(inter.get(), root.get(), "Intermediate is not signed by the root: {}"); !st) return st;
    return verified_by(root.get(), root.get(), "Root is not self-signed: {}");
}

bool apply_renewed_certificate(FleetCommandContext& commands, const IdentityContext& ctx, std::string_view cert_pem,
                               std::chrono::milliseconds lock_wait, const SteadyClock& clock) {
    QX_INFO(log::kLifecycleLogTarget, "Received signed renewal certificate from fleet server");
    SecretString key;
    {
        auto cell = commands.staged_renewal_key.lock();
        if (!cell->has_value()) {
            QX_WARN(log::kLifecycleLogTarget, "Received renewal cert but no staging key exists \u2014 ignoring");
            return false;
        }
        key = std::move(**cell);
        cell->reset();
    }
    const auto certs = identity_cert_dir(ctx.data_dir);
    const IdentityPaths identity = identity_paths(ctx.data_dir);
    // This first read of ca.crt happens outside the lock of certs/ and only serves validation; the
    // final check reads it again under the lock.
    auto ca_text = read_data_file(ctx.data_dir, DataFile::CaCrt, kCertFileMaxBytes);
    if (!ca_text) {
        QX_WARN(log::kLifecycleLogTarget, "Cannot read org root to validate renewal certificate \u2014 ignoring renewal",
                {"error", ca_text.error().compact()});
        put_back(commands, std::move(key));
        return false;
    }

    // Steps that put the key back on failure.
    auto validate = [&]() -> Status {
        // Only the first two certificate sections are used, leaf then intermediate. Further ones
        // are ignored, and fewer than two is refused.
        const auto chain = cert_sections(cert_pem);
        if (chain.size() < 2)
            return Error(fmt::format("Renewal chain must carry [leaf, intermediate] \u2014 found {} certificate(s)",
                                     chain.size()));
        auto root = org_root(*ca_text);
        if (!root) return std::move(root).error();
        if (auto st = check_renewal_chain(chain[0], chain[1], *root); !st)
            return std::move(st).error().context("Renewal chain does not validate to the pinned org root");
        X509Ptr leaf = parse_der_exact(chain[0]);
        if (!leaf) return Error("Failed to parse renewal leaf certificate");
        auto spki = key_spki(key.view());
        if (!spki) return std::move(spki).error();
        // Matching the DER public keys ties the certificate to the key start_renewal generated,
        // not merely to a chain under the org root.
        if (*spki != spki_der(leaf.get())) return Error("Renewal certificate public key does not match the staged key");
        return {};
    };
    if (auto st = validate(); !st) {
        QX_WARN(log::kLifecycleLogTarget, "Rejecting renewal certificate \u2014 keeping the current identity",
                {"error", st.error().message()});
        put_back(commands, std::move(key));
        return false;
    }
    // The files are replaced under the lock of certs/, as enrolment replaces them.
    auto lock = lock_cert_dir(certs, lock_wait, clock);
    if (!lock) {
        QX_WARN(log::kLifecycleLogTarget, "Cannot lock the certificate directory for the renewal \u2014 keeping the current identity",
                {"error", lock.error().compact()});
        put_back(commands, std::move(key));
        return false;
    }
    // From here the key is spent: wiped when `key` goes, whatever happens.

    auto sealed = seal_private_key(key.view(), ctx.dek);
    if (!sealed) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to encrypt renewal key", {"error", sealed.error().message()});
        return false;
    }
    const auto &crt = identity.collector_crt, &key_file = identity.collector_key_enc;
    // The final check runs on the staged pair before anything moves, so the
    // files on disk never hold a key that does not fit their certificate.
    auto ca_again = read_data_file(ctx.data_dir, DataFile::CaCrt, kCertFileMaxBytes);
    if (!ca_again) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to read org root after renewal", {"error", ca_again.error().compact()});
        return false;
    }
    if (auto config = build_tls_configs(cert_pem, key.view(), *ca_again); !config) {
        QX_WARN(log::kLifecycleLogTarget, "Renewed cert failed the final consistency check",
                {"error", config.error().message()});
        return false;
    }
    // The certificate is renamed first, then the key; a key that cannot
    // follow puts the old certificate back.
    IdentitySwap swap_files;
    // The certificate is staged with mode 0644 and the sealed key with 0600, each less the umask.
    if (auto st = swap_files.stage(crt, cert_pem, 0644); !st) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to write staging certificate", {"error", st.error().message()});
        return false;
    }
    if (auto st = swap_files.stage(key_file, *sealed, 0600); !st) {
        QX_WARN(log::kLifecycleLogTarget, "Failed to write staging key", {"error", st.error().message()});
        return false;
    }
    // failed_target names which rename failed. On every return from here, the destructor of
    // swap_files unlinks any staging file that was not installed.
    if (auto st = swap_files.swap(); !st) {
        QX_WARN(log::kLifecycleLogTarget,
                swap_files.failed_target() == key_file ? "Failed to swap key file" : "Failed to swap certificate file",
                {"error", st.error().compact()});
        return false;
    }
    // The renames themselves reach the disk with the directory.
    if (auto st = fs::sync_dir(certs); !st)
        QX_WARN(log::kLifecycleLogTarget, "Failed to flush the certificate directory after the renewal",
                {"path", certs.string()}, {"error", st.error().compact()});
    QX_INFO(log::kLifecycleLogTarget, "Certificate renewed");
    return true;
}

}  // namespace qx::collector
