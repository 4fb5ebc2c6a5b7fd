/*
 * Runs the starlink source. Each sample cycle polls the dish for status, location and history and
 * builds one row. Obstruction-map and diagnostics fetches run as background tasks on their own
 * periods and publish snapshots into mutex-guarded slots. A cycle copies the fresh snapshots
 * before starting new fetches. A failed status call or parse pauses polling for pause_ms, and
 * history rows are buffered in a ring until take_ring_samples collects them. Without a dish caller
 * the source produces placeholder rows and a fixed map instead; the store operations read and
 * write the metrics_starlink table in schema column order.
 */
#include "source/dish/starlink_source.hpp"

#include <limits>
#include <utility>

#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/url.hpp"
#include "source/dish/dish_client.hpp"
#include "source/dish/dish_history.hpp"
#include "source/dish/dish_json.hpp"
#include "source/dish/dish_status.hpp"
#include "source/dish/placeholder.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/source_settings.hpp"

namespace qx {

namespace {

constexpr const char* kStarlinkLogTarget = "qx_source::starlink";

// A deadline set `period` ms ahead of the tick that set it. It counts as
// reached when `now` is at or past it, and also when it lies further ahead
// than `period`: the wall clock was set back since, and waiting for it would
// silence the source for the length of the step.
bool reached(int64_t now, int64_t deadline, int64_t period) {
    // Example: with period 60000 and a deadline 90000 ahead of now, the gap exceeds the period, so
    // the deadline counts as reached. The saturating subtraction keeps extreme values from
    // overflowing.
    return now >= deadline || sat_sub(deadline, now) > period;
}

// A snapshot fetched at `fetched_at` is fresh at `now` for `max_age` ms; one
// stamped after `now` (a clock set back) is not.
bool fresh(int64_t now, int64_t fetched_at, int64_t max_age) {
    // Example: with max_age 30000, a snapshot fetched 20000 ms ago is fresh; one fetched 40000 ms
    // ago, or stamped 1 ms in the future, is not.
    return fetched_at <= now && sat_sub(now, fetched_at) <= max_age;
}

// A failed call passes its error on; otherwise the text must parse as strict JSON.
Result<json::Value> read_reply(const Result<std::string>& text) {
    if (!text) return text.error();
    return json::parse_strict(*text);
}

// One blob holding the map's text bytes under the obstruction blob name.
std::vector<Blob> map_blob(const std::string& text) {
    std::vector<Blob> out;
    out.push_back(Blob{kObstructionBlobName, std::vector<uint8_t>(text.begin(), text.end())});
    return out;
}

// Runs as a background task. Any failure is only logged and leaves the slot's previous snapshot in
// place. A good reply replaces that snapshot under the slot's mutex, and the new one has taken
// false, so take_new_blobs hands it out again.
void obstruction_fetch(std::shared_ptr<DishCaller> client,
                       std::shared_ptr<StarlinkSource::Slot<ObstructionSnapshot>> slot,
                       std::shared_ptr<std::atomic<bool>> in_flight, int64_t now_ms) {
    auto reply = client->call("dish_get_obstruction_map");
    if (!reply) {
        QX_DEBUG(kStarlinkLogTarget, "obstruction map fetch failed", {"error", reply.error().compact()});
    } else if (auto value = json::parse_strict(*reply); !value) {
        QX_DEBUG(kStarlinkLogTarget, "obstruction map response unparseable", {"error", value.error().compact()});
    } else if (auto snap = obstruction_snapshot_from_reply(*value, now_ms)) {
        MutexLock lock(slot->mu);
        slot->value = std::move(*snap);
    }
    // The task drops its client reference before clearing in_flight, so once the flag reads false
    // this fetch holds no client.
    client.reset();
    in_flight->store(false);
}

// Follows the same pattern as obstruction_fetch, for the get_diagnostics command and its own slot.
void diagnostics_fetch(std::shared_ptr<DishCaller> client,
                       std::shared_ptr<StarlinkSource::Slot<DiagnosticsSnapshot>> slot,
                       std::shared_ptr<std::atomic<bool>> in_flight, int64_t now_ms) {
    auto reply = client->call("get_diagnostics");
    if (!reply) {
        QX_DEBUG(kStarlinkLogTarget, "self-test fetch failed", {"error", reply.error().compact()});
    } else if (auto value = json::parse_strict(*reply); !value) {
        QX_DEBUG(kStarlinkLogTarget, "self-test response unparseable", {"error", value.error().compact()});
    } else if (auto snap = diagnostics_snapshot_from_reply(*value, now_ms)) {
        MutexLock lock(slot->mu);
        slot->value = std::move(*snap);
    }
    client.reset();
    in_flight->store(false);
}

}  // namespace

// ---- The dish channel ----

namespace {

// Adapts a DishClient to the DishCaller interface shared by the source and its fetch tasks.
class ClientCaller final : public DishCaller {
public:
    explicit ClientCaller(DishClient client) : client_(std::move(client)) {}
    Result<std::string> call(std::string_view command) override { return dish_call(client_, command); }
    const std::string& address() const override { return client_.address(); }

private:
    DishClient client_;
};

}  // namespace

std::shared_ptr<DishCaller> make_dish_caller(DishClient client) {
    return std::make_shared<ClientCaller>(std::move(client));
}

// The caller does not see an invalid dish address as an error: the source is still created, with
// no dish caller, and runs in placeholder mode.
Result<std::unique_ptr<Source>> make_starlink_source(StarlinkSettings settings) {
    auto client = connect_dish_channel(settings.dish_addr, settings.bind_interface, kDishRequestLimitS);
    if (!client) {
        QX_WARN(kStarlinkLogTarget, "invalid dish address \u2014 Starlink polling disabled",
                {"error", client.error().compact()}, {"addr", url::redacted_url(settings.dish_addr)});
        return std::unique_ptr<Source>(std::make_unique<StarlinkSource>(nullptr));
    }
    return std::unique_ptr<Source>(std::make_unique<StarlinkSource>(make_dish_caller(std::move(*client))));
}

// ---- Store operations ----

const std::string& starlink_query_columns() {
    // Built once: "timestamp" followed by every schema column name, in schema order.
    static const std::string columns = [] {
        std::string s = "timestamp";
        for (const ColumnDef& c : starlink_schema().columns) {
            s += ", ";
            s += c.name;
        }
        return s;
    }();
    return columns;
}

Result<Row> map_starlink_row(const Statement& st) {
    const auto& cols = starlink_schema().columns;
    Row row{std::string(kStarlinkDomain), {}, 0};
    // Result column 0 holds the timestamp.
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    row.timestamp = *ts;
    row.values.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        // Result column i + 1 holds schema column i and is read as that column's value type.
        auto cell = read_cell(st, static_cast<int>(i + 1), cols[i].value_type);
        if (!cell) return std::move(cell).error();
        row.values.push_back(std::move(*cell));
    }
    return row;
}

// ---- The source ----

StarlinkSource::StarlinkSource(std::shared_ptr<DishCaller> client)
    : client_(std::move(client)),
      insert_(starlink_schema()),
      obstruction_(std::make_shared<Slot<ObstructionSnapshot>>()),
      obstruction_in_flight_(std::make_shared<std::atomic<bool>>(false)),
      diagnostics_(std::make_shared<Slot<DiagnosticsSnapshot>>()),
      diagnostics_in_flight_(std::make_shared<std::atomic<bool>>(false)) {}

// Waits for any fetch task still running before the members are destroyed.
StarlinkSource::~StarlinkSource() { wait_for_fetches(); }

void StarlinkSource::wait_for_fetches() {
    if (obstruction_task_.valid()) obstruction_task_.wait();
    if (diagnostics_task_.valid()) diagnostics_task_.wait();
}

const SourceSchema& StarlinkSource::schema() const { return starlink_schema(); }

// Without a client, the placeholder cycle runs inside this call. Otherwise run_cycle runs on an
// async task that captures this, so the source must outlive the returned future.
SampleFuture StarlinkSource::sample(const SampleContext& ctx) {
    const int64_t now_ms = ctx.now_ms;
    // Placeholder mode sends nothing and is quick: done inside the call.
    if (!client_) return ready_future(placeholder_cycle(now_ms));
    return std::async(std::launch::async, [this, now_ms] { return run_cycle(now_ms); });
}

void StarlinkSource::start_fetches(int64_t now_ms) {
    // exchange claims the in-flight flag. If a fetch is still running, the deadline is left alone
    // and the next cycle tries again.
    if (reached(now_ms, next_obstruction_ms_, timings_.obstruction_period_ms) &&
        !obstruction_in_flight_->exchange(true)) {
        // The next deadline is set only when a fetch actually starts.
        next_obstruction_ms_ = sat_add(now_ms, timings_.obstruction_period_ms);
        // The task gets shared copies of the client, the slot and the flag, plus this cycle's time
        // as the snapshot's stamp.
        obstruction_task_ = std::async(std::launch::async, obstruction_fetch, client_, obstruction_,
                                       obstruction_in_flight_, now_ms);
    }
    if (reached(now_ms, next_diagnostics_ms_, timings_.diagnostics_period_ms) &&
        !diagnostics_in_flight_->exchange(true)) {
        next_diagnostics_ms_ = sat_add(now_ms, timings_.diagnostics_period_ms);
        diagnostics_task_ = std::async(std::launch::async, diagnostics_fetch, client_, diagnostics_,
                                       diagnostics_in_flight_, now_ms);
    }
}

Result<std::vector<Row>> StarlinkSource::run_cycle(int64_t now_ms) {
    if (!client_) return placeholder_cycle(now_ms);
    const int64_t not_before = not_before_ms_.load();
    // While polling is paused after a failure, the cycle returns no rows and sends nothing.
    if (!reached(now_ms, not_before, timings_.pause_ms)) return std::vector<Row>{};

    std::optional<DiagnosticsCells> diagnostics;
    {
        MutexLock lock(diagnostics_->mu);
        // Named through the slot each time: the compiler's check of the lock
        // does not follow a reference taken to it.
        if (diagnostics_->value && fresh(now_ms, diagnostics_->value->fetched_at_ms, timings_.diagnostics_max_age_ms))
            diagnostics = diagnostics_->value->cells();
    }
    std::optional<SnrSummary> snr;
    {
        MutexLock lock(obstruction_->mu);
        // A summary older than snr_max_age_ms, or stamped in the future, is not passed to the row.
        if (obstruction_->value && obstruction_->value->snr_summary &&
            fresh(now_ms, obstruction_->value->fetched_at_ms, timings_.snr_max_age_ms))
            snr = obstruction_->value->snr_summary;
    }
    // Started after the copies above: a cycle uses the results of earlier
    // fetches, never of the ones it starts.
    start_fetches(now_ms);
    // The first-history window applies until a status reply has produced a row.
    const int64_t window = status_seen_ ? timings_.history_window_ms : timings_.first_history_window_ms;

    // Every failure path goes through here, so the pause always starts at this cycle's time.
    auto fail = [&](Error e) -> Result<std::vector<Row>> {
        not_before_ms_.store(sat_add(now_ms, timings_.pause_ms));
        return e;
    };

    // Status is the only required reply: without it the cycle fails and polling pauses.
    auto status = read_reply(client_->call("get_status"));
    if (!status) return fail(std::move(status).error());

    std::optional<json::Value> location;
    // Location is asked for each cycle until the misses pass the threshold, then only once per
    // location_backoff_ms. Example: with threshold 3, misses 0 to 3 still try every cycle, and the
    // fourth miss sets the retry time.
    if (location_misses_ <= timings_.location_misses_before_backoff ||
        reached(now_ms, location_retry_at_ms_, timings_.location_backoff_ms)) {
        auto reply = read_reply(client_->call("get_location"));
        if (reply) location = std::move(*reply);
        // A reply counts as a hit only when parse_dish_location accepts it; a hit clears both the
        // miss count and the retry time.
        if (location && parse_dish_location(*location)) {
            location_misses_ = 0;
            location_retry_at_ms_ = 0;
        } else {
            // The count stops at the uint32_t maximum instead of wrapping to 0.
            if (location_misses_ < std::numeric_limits<uint32_t>::max()) ++location_misses_;
            if (location_misses_ > timings_.location_misses_before_backoff)
                location_retry_at_ms_ = sat_add(now_ms, timings_.location_backoff_ms);
        }
    } else {
        // In the back-off: a reply without a position stands in.
        location = json::Value{{"lla", json::Value::object()}};
    }

    std::optional<json::Value> history;
    // A missing or unparseable history reply does not fail the cycle; the row is built without
    // history.
    if (auto reply = read_reply(client_->call("get_history"))) {
        history = std::move(*reply);
        std::vector<Row> rows =
            history_rows(dish::payload(*history, "dishGetHistory", "dish_get_history"), window, now_ms);
        if (!rows.empty()) {
            MutexLock lock(ring_mu_);
            // New rows are appended to whatever take_ring_samples has not yet collected.
            if (ring_rows_.empty()) ring_rows_ = std::move(rows);
            else ring_rows_.insert(ring_rows_.end(), std::make_move_iterator(rows.begin()),
                                   std::make_move_iterator(rows.end()));
        }
    }

    auto row = parse_dish_status(*status, location ? &*location : nullptr, history ? &*history : nullptr, snr,
                                 diagnostics ? &*diagnostics : nullptr, now_ms);
    if (!row) return fail(std::move(row).error());
    // Success clears the pause and switches history to the regular window.
    not_before_ms_.store(0);
    status_seen_ = true;
    std::vector<Row> rows;
    rows.push_back(std::move(*row));
    return rows;
}

Result<std::vector<Row>> StarlinkSource::placeholder_cycle(int64_t now_ms) {
    // The placeholder map is rebuilt once per obstruction period. Each new snapshot has taken
    // false, so take_new_blobs hands it out again.
    if (reached(now_ms, next_obstruction_ms_, timings_.obstruction_period_ms)) {
        next_obstruction_ms_ = sat_add(now_ms, timings_.obstruction_period_ms);
        ObstructionSnapshot snap = placeholder_snapshot(now_ms);
        MutexLock lock(obstruction_->mu);
        obstruction_->value = std::move(snap);
    }
    std::optional<SnrSummary> snr;
    {
        MutexLock lock(obstruction_->mu);
        // Unlike run_cycle, this path does no freshness check.
        if (obstruction_->value) snr = obstruction_->value->snr_summary;
    }
    // fetch_add returns the old value, so the first row uses n = 0.
    const int64_t n = placeholder_count_.fetch_add(1);
    auto row = placeholder_row(n, now_ms, snr);
    if (!row) return std::move(row).error();
    std::vector<Row> rows;
    rows.push_back(std::move(*row));
    return rows;
}

BackfillFuture StarlinkSource::backfill_history(int64_t window_ms, int64_t now_ms) {
    using Out = std::optional<std::vector<Row>>;
    // With no client, or while polling is paused, the result is no rows and no task is started.
    if (!client_) return ready_future<Out>(std::nullopt);
    if (!reached(now_ms, not_before_ms_.load(), timings_.pause_ms)) return ready_future<Out>(std::nullopt);
    // The task captures a copy of the client pointer and the arguments, not this.
    return std::async(std::launch::async, [client = client_, window_ms, now_ms]() -> Out {
        auto reply = client->call("get_history");
        if (!reply) {
            QX_DEBUG(kStarlinkLogTarget, "device-history fetch failed", {"error", reply.error().compact()});
            return std::nullopt;
        }
        auto value = json::parse_strict(*reply);
        if (!value) return std::nullopt;
        std::vector<Row> rows =
            history_rows(dish::payload(*value, "dishGetHistory", "dish_get_history"), window_ms, now_ms);
        // An empty history is reported the same way as a failure.
        if (rows.empty()) return std::nullopt;
        return rows;
    });
}

std::vector<Row> StarlinkSource::take_ring_samples() {
    MutexLock lock(ring_mu_);
    // Hands over every buffered row and leaves the ring empty.
    return std::exchange(ring_rows_, {});
}

// Returns the current map on every call, whether or not it has been taken.
std::vector<Blob> StarlinkSource::current_blobs() const {
    MutexLock lock(obstruction_->mu);
    if (!obstruction_->value) return {};
    return map_blob(obstruction_->value->map_text);
}

std::vector<Blob> StarlinkSource::take_new_blobs() {
    MutexLock lock(obstruction_->mu);
    // Each snapshot is handed out at most once; later calls return nothing until a new snapshot
    // arrives.
    if (!obstruction_->value || obstruction_->value->taken) return {};
    obstruction_->value->taken = true;
    return map_blob(obstruction_->value->map_text);
}

Result<int> StarlinkSource::store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) {
    return insert_.run(conn, collector_id, row);
}

Result<std::optional<Row>> StarlinkSource::latest_row(StoreConnection& conn, std::string_view collector_id) {
    // Columns come from starlink_query_columns, so map_starlink_row can read them by position.
    return query_latest(conn, "metrics_starlink", starlink_query_columns(), collector_id, map_starlink_row);
}

Result<std::vector<Row>> StarlinkSource::rows_since(StoreConnection& conn, std::string_view collector_id,
                                                    int64_t since_ms, uint32_t limit) {
    return query_since(conn, "metrics_starlink", starlink_query_columns(), collector_id, since_ms, limit,
                       map_starlink_row);
}

// Means are taken over downlink_mbps for every collector; fleet_means_for limits them to the given
// ids.
Result<std::vector<MeanSeries>> StarlinkSource::fleet_means_since(StoreConnection& conn, int64_t since_ms) {
    return query_means_all(conn, "metrics_starlink", "downlink_mbps", since_ms);
}

Result<std::vector<MeanSeries>> StarlinkSource::fleet_means_for(StoreConnection& conn,
                                                                std::span<const std::string> collector_ids,
                                                                int64_t since_ms) {
    return query_means_for(conn, "metrics_starlink", "downlink_mbps", collector_ids, since_ms);
}

}  // namespace qx
