// The fleet's CaBundle: the pinned transport root (certs/transport-root.crt)
// seeded while none is pinned (from a delivered root whose certificates all
// parse) and afterwards replaced only by anchors that are pinned already or
// cross-signed by a pinned one, and the organisation's trust bundle
// (certs/ca.crt) installed only when the current identity still makes a
// working mutual-TLS configuration with it.
//
// Thread contract: apply_ca_bundle runs on the stream session's receive
// loop, one command at a time; it takes no lock and reports through the log
// only (target qx_collector::lifecycle). Both files are replaced through a
// temporary file and a rename, so no reader ever sees half an anchor set.
#pragma once

#include <string>
#include <string_view>

#include "collector/state/state.hpp"
#include "core/error.hpp"

namespace qx::collector {

// The transport-root check alone: success when every delivered anchor is
// DER-equal to a pinned one or a CA whose signature a pinned anchor's key
// verifies; else the first reason (anchors numbered from 0).
Status check_anchor_rollover(std::string_view pinned_pem, std::string_view delivered_pem);

void apply_ca_bundle(const CollectorState& state, std::string_view trust_bundle_pem,
                     std::string_view transport_root_pem);

}  // namespace qx::collector
