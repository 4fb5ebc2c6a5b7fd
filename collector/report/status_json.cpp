/*
 * Builds the facts shared by the two status documents and renders them. The enrolment comes from
 * EnrolledConfig with its URLs redacted, and the snapshot is stored together with its age.
 * enrolment_json and snapshot_json give each form's keys. The brief merges both objects, adds the
 * onboard address and the version, then sorts every key and writes the result compactly.
 */
#include "collector/report/status_json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "collector/version.hpp"
#include "core/saturating.hpp"
#include "core/url.hpp"

namespace qx::collector {

namespace {

// The same object, its keys in alphabetical order.
json::Value in_key_order(const json::Value& object) {
    // The keys are rebuilt in sorted order, so the brief's key order does not depend on insertion
    // order.
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    std::ranges::sort(keys);
    json::Value sorted = json::Value::object();
    for (const std::string& k : keys) sorted[k] = object.at(k);
    return sorted;
}

// failed_attempts and store_notice appear only when set. The optional timestamps are always
// present, as null when unknown.
json::Value ship_json(const StatusSnapshot& snapshot) {
    json::Value ship = json::Value::object();
    ship["snapshot_ms"] = snapshot.snapshot_ms;
    ship["connected"] = snapshot.connected;
    ship["last_ack_ms"] = optional_json(snapshot.last_ack_ms);
    ship["acked_cursor"] = snapshot.acked_cursor;
    ship["summary_cursor"] = snapshot.summary_cursor;
    ship["reconnects"] = snapshot.reconnects;
    if (snapshot.failed_attempts) ship["failed_attempts"] = *snapshot.failed_attempts;
    if (snapshot.store_notice) ship["store_notice"] = *snapshot.store_notice;
    ship["last_summary_ack_ms"] = optional_json(snapshot.last_summary_ack_ms);
    return ship;
}

}  // namespace

void set_enrolment_facts(StatusFacts& facts, const EnrolledConfig& enrolled) {
    facts.enrolled = true;
    facts.collector_id = enrolled.collector_id;
    if (enrolled.server_url) facts.server_url = url::redacted_url(*enrolled.server_url);
    if (enrolled.stream_url) facts.stream_url = url::redacted_url(*enrolled.stream_url);
    facts.enrolled_via_token = enrolled.enrolled_via_token_id;
}

int64_t snapshot_age_secs(const StatusSnapshot& snapshot, int64_t now_ms) {
    // The subtraction saturates, and the division truncates toward zero. For example, now 10500
    // with a snapshot at 9000 gives 1; a snapshot at 12000 gives -1.
    return sat_sub(now_ms, snapshot.snapshot_ms) / 1000;
}

void set_snapshot_facts(StatusFacts& facts, std::optional<StatusSnapshot> snapshot, int64_t now_ms) {
    facts.ship = std::move(snapshot);
    // The age is set only alongside a snapshot, which keeps ship and its age both present or both
    // absent.
    if (facts.ship) facts.ship_snapshot_age_secs = snapshot_age_secs(*facts.ship, now_ms);
}

json::Value enrolment_json(const StatusFacts& f, StatusJsonForm form) {
    json::Value v = json::Value::object();
    if (form == StatusJsonForm::Brief) {
        v["collector_id"] = optional_json(f.collector_id);
        v["enrolled"] = f.enrolled;
        v["server_url"] = optional_json(f.server_url);
        return v;
    }
    v["enrolled"] = f.enrolled;
    v["collector_id"] = optional_json(f.collector_id);
    v["device_id"] = optional_json(f.device_id);
    v["server_url"] = optional_json(f.server_url);
    v["stream_url"] = optional_json(f.stream_url);
    v["enrolled_via_token"] = optional_json(f.enrolled_via_token);
    return v;
}

json::Value snapshot_json(const StatusFacts& f, StatusJsonForm form) {
    json::Value v = json::Value::object();
    if (form == StatusJsonForm::Brief) {
        v["snapshot_age_secs"] = optional_json(f.ship_snapshot_age_secs);
        // With no snapshot, streaming is false rather than null.
        v["streaming"] = f.ship && f.ship->connected;
        return v;
    }
    v["ship"] = f.ship ? ship_json(*f.ship) : json::Value(nullptr);
    v["ship_snapshot_age_secs"] = optional_json(f.ship_snapshot_age_secs);
    return v;
}

std::string status_brief_json(const StatusFacts& facts, const std::optional<std::string>& onboard_url) {
    json::Value v = enrolment_json(facts, StatusJsonForm::Brief);
    // The snapshot keys are added into the same object; the two key sets do not overlap.
    v.update(snapshot_json(facts, StatusJsonForm::Brief));
    // Offered only while something answers there.
    v["onboard_available"] = onboard_url.has_value();
    v["onboard_url"] = optional_json(onboard_url);
    v["version"] = std::string(collector_version);
    // Sorting comes last, so the onboard and version keys are ordered as well.
    return json::write_compact(in_key_order(v));
}

json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_json(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace qx::collector
