/*
 * Produces one connection row per sample. sample hands sample_now to a std::async thread.
 * sample_now, holding the mutex for the whole run, takes the link sweep and the default-route
 * probe through options_, finds the bound interface and its IPv4 address, asks decide_link_check
 * whether an identity check is due, and, when one is, builds the HTTP client on first need and
 * runs the identity rungs with state_. It then turns state_ and the readings into a row. The store
 * methods forward to the shared query helpers for metrics_connection, with rtt_ms as the column
 * whose fleet means are taken.
 */
#include "source/network/connection_source.hpp"

#include <future>

#include "core/log/log.hpp"
#include "source/network/link_decision.hpp"
#include "source/network/ping.hpp"  // round_one_decimal

namespace qx {

Result<Row> connection_row(int64_t now_ms, const ConnectionState& state, const LinkSweep& sweep,
                           const DefaultRouteProbe& probe) {
    const CarrierInfo* carrier = state.carrier ? &*state.carrier : nullptr;
    // For example, primary "AS100" with a held carrier "AS200" gives on_backup 1. An empty asn
    // from a failed lookup, no primary, or no held carrier gives 0.
    bool on_backup = carrier && !carrier->asn.empty() && state.primary_asn && carrier->asn != *state.primary_asn;
    auto text = [](const std::optional<std::string>& v) { return CellValue::Text(v.value_or(std::string())); };
    // Real values are rounded to one decimal, so 12.345 ms is stored as 12.3. The route count is
    // clamped to INT64_MAX before the cast so it cannot turn negative.
    return build_row(connection_schema(), now_ms,
                     {
                         {"link_healthy", CellValue::Int(sweep.reachable ? 1 : 0)},
                         {"on_backup", CellValue::Int(on_backup ? 1 : 0)},
                         {"rtt_ms", CellValue::Real(round_one_decimal(sweep.rtt_ms))},
                         {"loss_pct", CellValue::Real(round_one_decimal(sweep.loss_pct))},
                         {"active_carrier_asn", CellValue::Text(carrier ? carrier->asn : std::string())},
                         {"active_carrier_name", CellValue::Text(carrier ? carrier->name : std::string())},
                         {"public_ip", CellValue::Text(carrier ? carrier->public_ip : std::string())},
                         {"vpn_active", CellValue::Int(probe.vpn_active ? 1 : 0)},
                         {"gateway", text(probe.gateway)},
                         {"active_interface", text(probe.interface)},
                         {"default_routes", CellValue::Int(static_cast<int64_t>(
                                                std::min<uint64_t>(probe.default_routes, INT64_MAX)))},
                     });
}

ConnectionSource::ConnectionSource(const ConnectionSettings& settings, ConnectionSourceOptions options)
    : options_(std::move(options)), insert_(connection_schema()), state_(new_connection_state(settings)) {}

std::unique_ptr<ConnectionSource> new_connection_source(const ConnectionSettings& settings,
                                                        ConnectionSourceOptions options) {
    return std::make_unique<ConnectionSource>(settings, std::move(options));
}

std::unique_ptr<ConnectionSource> new_connection_source(const ConnectionSettings& settings) {
    return new_connection_source(settings, ConnectionSourceOptions());
}

// Always succeeds; the Result only fits the signature of the source factories.
Result<std::unique_ptr<Source>> make_connection_source(ConnectionSettings settings) {
    return std::unique_ptr<Source>(new_connection_source(settings));
}

Result<std::vector<Row>> ConnectionSource::sample_now(int64_t now_ms) {
    // Held across the sweep, the commands and the network look-ups, so request_recheck and state()
    // wait for a running sample to finish.
    MutexLock lock(mu_);
    LinkSweep sweep = options_.sweep();
    DefaultRouteProbe probe = options_.probe_routes();
    std::optional<std::string> bind = bind_interface_of(probe);
    std::optional<std::string> ipv4;
    // Without a bound interface, no IPv4 address is looked up and ipv4 reaches the decision empty.
    if (bind) ipv4 = options_.interface_ipv4(*bind);
    LinkDecision decision = decide_link_check(state_, sweep, probe, ipv4, now_ms);
    // The build is tried only at the first due check. Once it fails, no_client_ is set, so the
    // warning is logged once and no build is tried again.
    if (decision.check && !http_client_ && !no_client_) {
        auto built = LinkClient::build();
        if (built) {
            http_client_ = std::move(*built);
        } else {
            no_client_ = built.error().compact();
            QX_WARN(kConnectionTarget,
                    "No public-address or carrier look-ups: the link's own readings are recorded without them",
                    {"event", "connection.lookups_unavailable"}, {"error", *no_client_});
        }
    }
    if (decision.check && http_client_) {
        IdentityEndpoints where;
        where.ip_urls = options_.ip_urls ? std::span<const std::string>(*options_.ip_urls) : ip_urls();
        where.asn_urls = options_.asn_urls ? std::span<const std::string>(*options_.asn_urls) : asn_urls();
        where.defaults = &options_.defaults;
        where.budget = options_.identity_budget;
        run_identity_rungs(state_, *http_client_, {probe.vpn_active, bind, ipv4, now_ms}, where);
    }
    auto row = connection_row(now_ms, state_, sweep, probe);
    // A failed row build returns its error, and whatever the rungs did to state_ is kept.
    if (!row) return std::move(row).error();
    std::vector<Row> rows;
    rows.push_back(std::move(*row));
    return rows;
}

// The task captures this, so the source must outlive the returned future; the timestamp is copied.
SampleFuture ConnectionSource::sample(const SampleContext& ctx) {
    int64_t now = ctx.now_ms;
    // The work is bounded: one sweep deadline, the route and address
    // commands' limits, and the identity budget.
    return std::async(std::launch::async, [this, now] { return sample_now(now); });
}

// Only raises the flag, which the next sample passes to decide_link_check through state_. It
// always returns true.
bool ConnectionSource::request_recheck() {
    MutexLock lock(mu_);
    state_.recheck_requested = true;
    return true;
}

ConnectionState ConnectionSource::state() const {
    MutexLock lock(mu_);
    return state_;
}

Result<int> ConnectionSource::store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) {
    return insert_.run(conn, collector_id, row);
}

Result<std::optional<Row>> ConnectionSource::latest_row(StoreConnection& conn, std::string_view collector_id) {
    return query_latest(conn, "metrics_connection", kConnectionQueryColumns, collector_id, map_connection_row);
}

Result<std::vector<Row>> ConnectionSource::rows_since(StoreConnection& conn, std::string_view collector_id,
                                                      int64_t since_ms, uint32_t limit) {
    return query_since(conn, "metrics_connection", kConnectionQueryColumns, collector_id, since_ms, limit,
                       map_connection_row);
}

Result<std::vector<MeanSeries>> ConnectionSource::fleet_means_since(StoreConnection& conn, int64_t since_ms) {
    return query_means_all(conn, "metrics_connection", "rtt_ms", since_ms);
}

Result<std::vector<MeanSeries>> ConnectionSource::fleet_means_for(StoreConnection& conn,
                                                                  std::span<const std::string> collector_ids,
                                                                  int64_t since_ms) {
    return query_means_for(conn, "metrics_connection", "rtt_ms", collector_ids, since_ms);
}

}  // namespace qx
