/*
 * Defines the reachability table of the ping source and fills it from a background ladder. sample
 * starts run_ping_ladder on a jthread about once per kLadderEvery, and on every call turns the
 * latest results the ladder published in the shared PingState into one row. The PingState is held
 * through a shared_ptr by both the source and the ladder thread, and its fields are read and
 * written under its mutex. ladder_running keeps a second ladder from starting while one is active.
 * Storage goes through metrics_ping: store_row inserts rows, latest_row and rows_since read them
 * back through map_ping_row, and the fleet means read avg_ms across collectors.
 */
#include "source/network/ping.hpp"

#include <algorithm>
#include <cmath>

#include "core/log/log.hpp"
#include "core/url.hpp"

namespace qx {

const SourceSchema& ping_schema() {
    static const SourceSchema schema = [] {
        auto column = [](std::string name, std::string label, std::optional<std::string> unit, ValueType t,
                         ColumnKind k, DisplayFormat d, std::optional<LiveHint> hint = std::nullopt) {
            ColumnDef c;
            c.live_hint = hint;
            c.name = std::move(name);
            c.label = std::move(label);
            c.unit = std::move(unit);
            c.value_type = t;
            c.kind = k;
            c.display = d;
            return c;
        };
        using VT = ValueType;
        using CK = ColumnKind;
        using DF = DisplayFormat;
        SourceSchema s;
        s.domain_key = "ping";
        s.title = "Reachability";
        // Column order matters: map_ping_row reads the columns by position, and wants_link_recheck
        // takes index 4 as loss_pct.
        s.columns = {
            column("targets_reachable", "Reachable", std::nullopt, VT::Int, CK::Level, DF::Number),
            column("targets_total", "Targets", std::nullopt, VT::Int, CK::Level, DF::Number),
            column("best_ms", "Best latency", "ms", VT::Real, CK::Tail, DF::Number,
                   LiveHint{std::nullopt, true, true, 0}),
            column("avg_ms", "Typical latency", "ms", VT::Real, CK::Tail, DF::Number,
                   LiveHint{std::nullopt, true, true, 1}),
            column("loss_pct", "Loss", std::nullopt, VT::Real, CK::Tail, DF::Percent,
                   LiveHint{std::nullopt, false, true, 2}),
            column("verdict", "Reachability", std::nullopt, VT::Text, CK::State, DF::Plain),
            column("best_target", "Best target", std::nullopt, VT::Text, CK::State, DF::Plain),
        };
        s.blobs = {"ping_targets_v1"};
        s.schema_version = 1;
        s.ordinal = 2;
        return s;
    }();
    return schema;
}

// 12.345 becomes 123.45, rounds to 123 and gives 12.3.
double round_one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

// The best target is the one with the smallest finite latency, and on a tie the first one is kept.
// Its label is preferred to its address. With no finite latency, best_ms is 0 and best_target is
// empty, and an absent avg_ms is stored as 0.
Result<Row> ping_row(int64_t now_ms, const PingSummary& summary, std::span<const PingTargetResult> results,
                     PingVerdict verdict) {
    const PingTargetResult* best = nullptr;
    for (const auto& r : results)
        if (r.latency_ms && std::isfinite(*r.latency_ms) && (!best || *r.latency_ms < *best->latency_ms)) best = &r;
    std::string best_target = best ? (best->label.empty() ? best->address : best->label) : std::string();
    return build_row(ping_schema(), now_ms,
                     {
                         {"targets_reachable", CellValue::Int(static_cast<int64_t>(summary.targets_reachable))},
                         {"targets_total", CellValue::Int(static_cast<int64_t>(summary.targets_total))},
                         {"best_ms", CellValue::Real(best ? round_one_decimal(*best->latency_ms) : 0.0)},
                         {"avg_ms", CellValue::Real(summary.avg_ms ? round_one_decimal(*summary.avg_ms) : 0.0)},
                         {"loss_pct", CellValue::Real(round_one_decimal(summary.loss_pct))},
                         {"verdict", CellValue::Text(std::string(ping_verdict_word(verdict)))},
                         {"best_target", CellValue::Text(std::move(best_target))},
                     });
}

// Column 0 is the timestamp, then come two integers, three reals and two texts, matching the types
// of the schema's columns. Any failed read returns its error.
Result<Row> map_ping_row(const Statement& st) {
    Row row{"ping", {}, 0};
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    row.timestamp = *ts;
    row.values.reserve(7);
    for (int col = 1; col <= 2; ++col) {
        auto v = st.get_int(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Int(*v));
    }
    for (int col = 3; col <= 5; ++col) {
        auto v = st.get_real(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Real(*v));
    }
    for (int col = 6; col <= 7; ++col) {
        auto v = st.get_text(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Text(std::move(*v)));
    }
    return row;
}

PingSource::PingSource(PingSettings settings, PingSourceOptions options)
    : options_(options),
      configured_(configured_ping_targets(settings.only_listed, settings.targets_text, settings.dish_addr)),
      dish_address_(std::move(settings.dish_addr)),
      state_(std::make_shared<PingState>()),
      insert_(ping_schema()) {
    // A router address that cannot be used is only logged, with the URL redacted. router_ then
    // stays empty and the rest of the source works without it.
    if (settings.router_addr) {
        auto client = connect_dish_channel(*settings.router_addr, settings.bind_interface, kRouterRungRequestLimitS);
        if (client) router_ = std::move(*client);
        else
            QX_WARN(kPingLogTarget, "invalid QX_ROUTER_ADDR — router comparison disabled",
                    {"error", client.error().compact()}, {"addr", url::redacted_url(*settings.router_addr)});
    }
}

PingSource::~PingSource() {
    // Stop is requested before the join, so a running ladder ends early instead of being waited
    // out.
    if (ladder_.joinable()) {
        ladder_.request_stop();
        ladder_.join();
    }
}

void PingSource::wait_for_ladder() {
    if (ladder_.joinable()) ladder_.join();
}

SampleFuture PingSource::sample(const SampleContext& ctx) {
    // The cadence runs on the steady clock: setting the wall clock back
    // must not hold the ladder back (rows keep the sample's wall time). It
    // counts from the pass's time, as the collection loop's due times do:
    // the moment of this call comes later by however long the samples
    // before it in the pass took, and that varies from pass to pass.
    const auto now = ctx.pass_time.value_or(options_.clock->now());
    // The first call always counts as due.
    if (!next_ladder_ || now + kLadderDueTolerance >= *next_ladder_) {
        // A start a little early counts from its due time, so early starts
        // never add up to more than one ladder a minute.
        next_ladder_ = (next_ladder_ ? std::max(now, *next_ladder_) : now) + kLadderEvery;
        bool start = false;
        {
            MutexLock lock(state_->mu);
            // The flag is tested and set under the lock, so a ladder still running from the last
            // due time blocks a new one. The due time has already moved on, so the skipped ladder
            // waits a whole interval.
            if (!state_->ladder_running) state_->ladder_running = start = true;
        }
        if (start) {
            if (ladder_.joinable()) ladder_.join();  // published already; ends at once
            LadderInputs inputs{router_, configured_, dish_address_, now, options_.clock};
            try {
                ladder_ = std::jthread([inputs = std::move(inputs), state = state_](std::stop_token stop) {
                    run_ping_ladder(inputs, *state, stop);
                });
            } catch (const std::system_error& e) {
                MutexLock lock(state_->mu);
                state_->ladder_running = false;
                QX_WARN(kPingLogTarget, "reachability ladder could not start", {"error", std::string(e.what())});
            }
        }
    }

    std::optional<PingSummary> summary;
    std::vector<PingTargetResult> results;
    PingVerdict verdict;
    {
        // The results are copied under the lock, so the row is built without holding it.
        MutexLock lock(state_->mu);
        summary = state_->summary;
        if (summary) results = state_->results;
        verdict = state_->verdict;
    }
    // Until a ladder has published a summary, sampling gives no rows and no error.
    if (!summary) return ready_future(Result<std::vector<Row>>(std::vector<Row>{}));
    auto row = ping_row(ctx.now_ms, *summary, results, verdict);
    if (!row) return ready_future(Result<std::vector<Row>>(std::move(row).error()));
    std::vector<Row> rows;
    rows.push_back(std::move(*row));
    return ready_future(Result<std::vector<Row>>(std::move(rows)));
}

bool PingSource::wants_link_recheck(const Row& previous, const Row& newest) const {
    // Index 4 is loss_pct. Only a rise across 50 % asks for a recheck: 33.3 to 66.7 does, 66.7 to
    // 100 does not. Short rows and non-real values give false.
    if (previous.values.size() <= 4 || newest.values.size() <= 4) return false;
    const double* before = previous.values[4].if_real();
    const double* now = newest.values[4].if_real();
    return before && now && *before < 50.0 && *now >= 50.0;
}

std::vector<Blob> PingSource::take_new_blobs() {
    MutexLock lock(state_->mu);
    // The report goes out only while blob_taken is clear, and taking it sets the flag.
    if (!state_->summary || state_->blob_taken) return {};
    state_->blob_taken = true;
    std::vector<Blob> out;
    out.push_back(Blob{"ping_targets_v1", std::vector<uint8_t>(state_->report.begin(), state_->report.end())});
    return out;
}

Result<int> PingSource::store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) {
    return insert_.run(conn, collector_id, row);
}

Result<std::optional<Row>> PingSource::latest_row(StoreConnection& conn, std::string_view collector_id) {
    return query_latest(conn, "metrics_ping", kPingQueryColumns, collector_id, map_ping_row);
}

Result<std::vector<Row>> PingSource::rows_since(StoreConnection& conn, std::string_view collector_id,
                                                int64_t since_ms, uint32_t limit) {
    return query_since(conn, "metrics_ping", kPingQueryColumns, collector_id, since_ms, limit, map_ping_row);
}

Result<std::vector<MeanSeries>> PingSource::fleet_means_since(StoreConnection& conn, int64_t since_ms) {
    auto st = conn.prepare(
        "SELECT collector_id, avg_ms FROM metrics_ping WHERE timestamp >= ?1 AND avg_ms IS NOT NULL ORDER BY "
        "collector_id, timestamp");
    if (!st) return std::move(st).error();
    QX_TRY(st->bind_int(1, since_ms));
    return collect_means(*st);
}

Result<std::vector<MeanSeries>> PingSource::fleet_means_for(StoreConnection& conn,
                                                            std::span<const std::string> collector_ids,
                                                            int64_t since_ms) {
    // An empty id list returns no series without running any query.
    if (collector_ids.empty()) return std::vector<MeanSeries>();
    std::string marks;
    // Three ids give "?,?,?". The ids are bound to parameters 1 to 3 and since_ms to parameter 4.
    for (size_t i = 0; i < collector_ids.size(); ++i) marks += i == 0 ? "?" : ",?";
    // The id list differs from call to call: this statement is not cached.
    auto st = conn.prepare_uncached(fmt::format(
        "SELECT collector_id, avg_ms FROM metrics_ping WHERE collector_id IN ({}) AND timestamp >= ? AND avg_ms IS "
        "NOT NULL ORDER BY collector_id, timestamp",
        marks));
    if (!st) return std::move(st).error();
    int index = 1;
    for (const auto& id : collector_ids) QX_TRY(st->bind_text(index++, id));
    QX_TRY(st->bind_int(index, since_ms));
    return collect_means(*st);
}

Result<std::unique_ptr<Source>> make_ping_source(PingSettings settings) {
    return std::unique_ptr<Source>(std::make_unique<PingSource>(std::move(settings)));
}

}  // namespace qx
