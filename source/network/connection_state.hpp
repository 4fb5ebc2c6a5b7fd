// The connection domain's data: its schema, the stored row's mapping, and
// the memory the connection source keeps from one sample to the next (the
// held carrier, the link fingerprint and the timers of the identity check).
//
// Thread contract: plain values. A ConnectionState belongs to its source,
// which uses it from one sample at a time; the schema is built once and is
// safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "source/source_settings.hpp"
#include "core/schema/schema.hpp"

namespace qx {

inline constexpr std::string_view kConnectionTarget = "qx_source::connection";

// The connection domain's schema ("connection", eleven columns, no blobs).
const SourceSchema& connection_schema();

// Column list of the connection row queries, and the mapper of their result
// rows (an INTEGER in a REAL column is read as a number; a Null or another
// storage type fails with the column-type error).
inline constexpr std::string_view kConnectionQueryColumns =
    "timestamp, link_healthy, on_backup, rtt_ms, loss_pct, active_carrier_asn, active_carrier_name, public_ip, "
    "vpn_active, gateway, active_interface, default_routes";
Result<Row> map_connection_row(const Statement& st);

// The carrier the public identity check found last.
struct CarrierInfo {
    std::string asn;        // "AS" and digits, or the endpoint's bare number; empty when the lookup failed
    std::string name;       // possibly empty
    std::string public_ip;  // the public address it was looked up for
    bool operator==(const CarrierInfo&) const = default;
};

// What the source remembers between samples. Times are wall-clock ms.
struct ConnectionState {
    std::optional<int64_t> last_check_ms;      // the last sample whose decision was CHECK
    std::optional<int64_t> last_peer_edge_ms;  // the last honoured peer-edge re-check
    std::optional<std::string> primary_asn;    // the primary carrier's "AS<digits>"
    std::optional<CarrierInfo> carrier;
    int64_t carrier_checked_ms = 0;  // last lookup or confirmation of `carrier`
    std::optional<std::string> last_fingerprint;
    int64_t asn_interval_ms = 300'000;  // backstop of the identity re-check, at least 1000
    bool asn_lookups_off = false;
    bool last_reachable = true;
    bool recheck_requested = false;
};

// The state a new source starts with: the settings' primary ASN, interval
// and identity switch; nothing held, `last_reachable` true.
ConnectionState new_connection_state(const ConnectionSettings& settings);

}  // namespace qx
