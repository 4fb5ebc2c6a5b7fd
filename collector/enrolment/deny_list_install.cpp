/*
 * Installs a root-signed deny list delivered by the fleet. install_signed_deny_list verifies,
 * version-checks, merges and persists it into the certificate directory, and reports whether the
 * stored list changed. apply_delivered_deny_list wraps it for the stream: it takes the certs/
 * lock, reads the pinned transport root from the data directory and turns every failure into a log
 * line. The IdentityContext overload forwards its data directory with the default lock wait and
 * clock.
 */
#include "collector/enrolment/deny_list_install.hpp"

#include <fmt/format.h>

#include "core/log/log_targets.hpp"
#include "collector/state/state.hpp"
#include "collector/enrolment/deny_list_store.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/fs.hpp"
#include "core/keys/deny_list.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

Result<bool> install_signed_deny_list(const std::filesystem::path& cert_dir, std::string_view pinned_root_pem,
                                      std::string_view envelope) {
    // An empty envelope means nothing was delivered, not an error, so the caller sees false and no
    // file is touched.
    if (envelope.empty()) return false;
    auto body = verify_signed_deny_list(envelope, pinned_root_pem);
    if (!body) return make_error("reject delivered deny-list: {}", body.error().message());
    CumulativeDenyList current = load_deny_list(cert_dir);
    // The version is checked against the stored list before the merge, so a replayed older
    // envelope is refused even when its signature verifies.
    if (auto st = check_deny_list_version(*body, current); !st)
        return make_error("merge delivered deny-list: {}", st.error().message());
    // merge_deny_list gives false when the body adds nothing; persisting is then skipped and the
    // result stays false.
    if (!merge_deny_list(current, *body)) return false;
    QX_TRY(persist_deny_list(cert_dir, current));
    return true;
}

void apply_delivered_deny_list(const std::filesystem::path& data_dir, std::string_view envelope,
                               std::chrono::milliseconds lock_wait, const SteadyClock& clock) {
    if (envelope.empty()) return;
    const std::filesystem::path cert_dir = identity_cert_dir(data_dir);
    // The list is read, merged and replaced under the lock of certs/, as at enrolment.
    auto lock = lock_cert_dir(cert_dir, lock_wait, clock);
    if (!lock) {
        QX_WARN(log::kLifecycleLogTarget,
                "Cannot lock the certificate directory for a delivered deny-list — keeping the current one",
                {"error", lock.error().compact()});
        return;
    }
    auto root = read_data_file(data_dir, DataFile::TransportRootCrt, kCertFileMaxBytes);
    // Bytes that are not UTF-8 are handled like a failed read, so verification only ever receives
    // text.
    if (root && !text::valid_utf8(*root)) root = Error("stream did not contain valid UTF-8");
    if (!root) {
        QX_WARN(log::kLifecycleLogTarget, "Cannot read the pinned transport root to verify a delivered deny-list — ignoring",
                {"error", root.error().compact()});
        return;
    }
    auto installed = install_signed_deny_list(cert_dir, *root, envelope);
    if (!installed)
        QX_WARN(log::kLifecycleLogTarget,
                "Rejected a delivered deny-list (signature/scope/version) — keeping the current one",
                {"error", installed.error().compact()});
    else if (*installed)
        QX_INFO(log::kLifecycleLogTarget,
                "Root-signed deny-list updated — a revoked intermediate will be rejected on the next reconnect");
}

void apply_delivered_deny_list(const IdentityContext& identity, std::string_view envelope) {
    apply_delivered_deny_list(identity.data_dir, envelope);
}

}  // namespace qx::collector
