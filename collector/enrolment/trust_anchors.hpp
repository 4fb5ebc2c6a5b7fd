// The fleet's CaBundle: the pinned transport root (certs/transport-root.crt)
// seeded while none is pinned (from a delivered root whose certificates all
// parse) and afterwards replaced only by anchors that are pinned already or
// cross-signed by a pinned one, and the organisation's trust bundle
// (certs/ca.crt) installed only when the current identity still makes a
// working mutual-TLS configuration with it.
//
// Thread contract: apply_ca_bundle runs on the stream session's receive
// loop, one command at a time, and reports through the log only (target
// qx_collector::lifecycle). It reads, checks and replaces both files under
// the lock of certs/ (identity.hpp), waiting for it as enrolment does, so no
// other writer of the identity interleaves. Both files are replaced through
// a temporary file and a rename, so no reader ever sees half an anchor set.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "collector/enrolment/identity.hpp"
#include "collector/state/state.hpp"
#include "core/error.hpp"

namespace qx::collector {

// The transport-root check alone: success when every delivered anchor is
// DER-equal to a pinned one or a CA whose signature a pinned anchor's key
// verifies; else the first reason (anchors numbered from 0).
Status check_anchor_rollover(std::string_view pinned_pem, std::string_view delivered_pem);

// Waits at most `lock_wait` (on `clock`) for the lock of certs/; when
// another holder keeps it longer, both files are left as they are.
void apply_ca_bundle(const IdentityContext& ctx, std::string_view trust_bundle_pem,
                     std::string_view transport_root_pem,
                     std::chrono::milliseconds lock_wait = kCertDirLockWait,
                     const SteadyClock& clock = system_steady_clock());

}  // namespace qx::collector
