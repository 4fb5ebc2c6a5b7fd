// The status documents scripts read: `status --json`, the command's whole
// report, and the setup page's /api/status, its brief. This module owns the
// facts both give of the collector (its enrolment as the daemon takes it,
// and the daemon's last snapshot) and their one reading and rendering, so
// that a script reads each fact alike in both. The two documents differ, as
// scripts have read them; StatusJsonForm says how. What only one reader
// knows (the command's store, certificate, sources and daemon; the page's
// onboard address) each document adds itself.
//
// Thread contract: pure functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/enrolment/identity.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/json.hpp"

namespace qx::collector {

// What both status documents tell of the collector.
struct StatusFacts {
    // Enrolled as the daemon takes it: enrolled.json and all four identity
    // files there. The rest of the enrolment is none when not.
    bool enrolled = false;
    std::optional<std::string> collector_id;
    std::optional<std::string> device_id;
    // The enrolled addresses as shown: a password in them is redacted.
    std::optional<std::string> server_url;
    std::optional<std::string> stream_url;
    std::optional<std::string> enrolled_via_token;
    // The daemon's last snapshot (status.json) and its age when read; both
    // or neither.
    std::optional<StatusSnapshot> ship;
    std::optional<int64_t> ship_snapshot_age_secs;
};

// The enrolment of a collector enrolled as the daemon takes it, into `facts`.
void set_enrolment_facts(StatusFacts& facts, const EnrolledConfig& enrolled);
// The age of the daemon's snapshot at `now_ms`: whole seconds, negative for
// one dated ahead of the clock, saturating.
int64_t snapshot_age_secs(const StatusSnapshot& snapshot, int64_t now_ms);
// The daemon's snapshot, if any, and its age at `now_ms`, into `facts`.
void set_snapshot_facts(StatusFacts& facts, std::optional<StatusSnapshot> snapshot, int64_t now_ms);

// The two documents:
//                    Report (status --json)        Brief (/api/status)
//   enrolment        enrolled, collector_id,       collector_id, enrolled,
//                    device_id, server_url,        server_url
//                    stream_url, enrolled_via_token
//   snapshot         ship (the snapshot, or null), snapshot_age_secs,
//                    ship_snapshot_age_secs        streaming (its stream
//                                                  connected; false without one)
//   order            as listed, among the          every key in alphabetical
//                    report's own keys             order
//   written          pretty                        compact
enum class StatusJsonForm { Report, Brief };

// The enrolment's keys, and the snapshot's, of `form`, in its order.
json::Value enrolment_json(const StatusFacts& facts, StatusJsonForm form);
json::Value snapshot_json(const StatusFacts& facts, StatusJsonForm form);

// /api/status: the brief of `facts`, where the onboard page is served
// ("http://{host}/", none while it is not) and this build's version.
std::string status_brief_json(const StatusFacts& facts, const std::optional<std::string>& onboard_url);

// A value, or null for none.
json::Value optional_json(const std::optional<std::string>& v);
json::Value optional_json(const std::optional<int64_t>& v);

}  // namespace qx::collector
