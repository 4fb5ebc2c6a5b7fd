// Renewing the collector's client certificate over the fleet stream: Renew
// stages a fresh key in memory (FleetCommandContext::staged_renewal_key) and
// yields its CSR; RenewedCert checks the delivered chain against the
// organisation root in certs/ca.crt and against the staged key, and only
// then replaces certs/collector.crt and certs/collector.key.enc.
//
// Thread contract: both calls run on the stream session's receive loop, one
// at a time. The staged key's lock is held only to take, put back or
// replace the text, never across file access or cryptography; a key that is
// replaced or dropped is wiped over its whole capacity. Once the chain is
// accepted, RenewedCert takes the lock of certs/ (identity.hpp), waiting
// for it as enrolment does, and holds it while it reads the bundle again,
// checks and replaces the pair, so no other writer of the identity (an
// enrolment, a start-up's recovery, another process) interleaves with the
// swap. On disk the key and the certificate are only ever replaced as a
// pair that passed the final mutual-TLS check; a failure after the
// certificate moved puts the previous one back, and every failure removes
// the staging files. The renames reach the disk with a flush of certs/;
// what a kill between them leaves is put right at the next start
// (swap_recovery.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "collector/enrolment/identity.hpp"
#include "collector/state/state.hpp"
#include "core/error.hpp"

namespace qx::collector {

// The CSR PEM for the RenewalCsr answer, or nothing when generation failed.
std::optional<std::string> start_renewal(FleetCommandContext& commands);

// The chain rules alone: success when leaf, intermediate and root make a
// chain the collector accepts; else the broken rule's message.
Status check_renewal_chain(std::string_view leaf_der, std::string_view intermediate_der, std::string_view root_der);

// True only when the new identity is in place and passed the final check.
// Waits at most `lock_wait` (on `clock`) for the lock of certs/; when
// another holder keeps it longer, nothing changes and the staged key is kept.
bool apply_renewed_certificate(FleetCommandContext& commands, const IdentityContext& ctx, std::string_view cert_pem,
                               std::chrono::milliseconds lock_wait = kCertDirLockWait,
                               const SteadyClock& clock = system_steady_clock());

}  // namespace qx::collector
