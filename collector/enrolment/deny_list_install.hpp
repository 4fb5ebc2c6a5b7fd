// Installing a signed deny list delivered by the fleet (in the enrolment
// response, or in a CaBundle command on the stream): verified against the
// pinned transport root, checked against replays, merged into the stored
// CumulativeDenyList (collector/enrolment/deny_list_store.hpp).
//
// Thread contract: both calls run synchronously on the calling thread and
// touch only the two deny-list files; their callers never overlap.
// install_signed_deny_list takes no lock (enrolment calls it under its lock
// of certs/); the stream's path takes the lock of certs/ (identity.hpp)
// itself, waiting for it as enrolment does.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "collector/enrolment/identity.hpp"
#include "core/error.hpp"

namespace qx::collector {

struct IdentityContext;

// Verifies the envelope against the certificates of `pinned_root_pem`,
// refuses a version below the stored floor or the accepted version, merges
// the fingerprints and stores the list in `cert_dir` when it changed.
// True when the stored list was replaced; false for an empty envelope and
// for a list that brings nothing new. Errors: "reject delivered deny-list:
// {step}" for decoding, scope and signature, "merge delivered deny-list:
// {step}" for a replay (the step's own message, without its cause), and
// persist_deny_list's error unchanged.
Result<bool> install_signed_deny_list(const std::filesystem::path& cert_dir, std::string_view pinned_root_pem,
                                      std::string_view envelope);

// The stream's path: installs a delivered list against certs/transport-root.crt
// of the data directory and reports through the log only (target
// qx_collector::lifecycle). Waits at most `lock_wait` (on `clock`) for the
// lock of certs/; when another holder keeps it longer, the stored list is kept.
void apply_delivered_deny_list(const std::filesystem::path& data_dir, std::string_view envelope,
                               std::chrono::milliseconds lock_wait = kCertDirLockWait,
                               const SteadyClock& clock = system_steady_clock());
void apply_delivered_deny_list(const IdentityContext& identity, std::string_view envelope);

}  // namespace qx::collector
