// build_onboard_view: one request's readings from the store and the shared
// state, the view computed from them and the fragment rendered.
#include <algorithm>

#include "collector/state/state.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/pages/onboard/onboard_fragment.hpp"
#include "core/clock.hpp"
#include "core/store/dish_ring.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/starlink_schema.hpp"

namespace qx::collector {
namespace {

constexpr uint32_t kRingLimit = 1000;

// The newest ring samples as rows of the dish's schema, oldest first; none
// when they cannot be read.
std::vector<Row> read_ring(StoreConnection& conn, std::string_view collector_id, int64_t since) {
    // Every column of the schema gets a cell: the measured ones from the
    // sample, Null for the rest. Where each measured one goes is found once.
    const SourceSchema& schema = starlink_schema();
    size_t slot[std::size(kRingColumns)];
    for (size_t k = 0; k < std::size(kRingColumns); ++k) {
        auto it = std::find_if(schema.columns.begin(), schema.columns.end(),
                               [&](const ColumnDef& c) { return c.name == kRingColumns[k]; });
        if (it == schema.columns.end()) return {};
        slot[k] = static_cast<size_t>(it - schema.columns.begin());
    }
    auto samples = read_newest_ring_samples(conn, collector_id, since, kRingLimit);
    if (!samples) return {};
    std::vector<Row> out;
    out.reserve(samples->size());
    for (const RingSample& sample : *samples) {
        Row row{schema.domain_key, std::vector<CellValue>(schema.columns.size()), sample.timestamp};
        for (size_t k = 0; k < std::size(kRingColumns); ++k)
            if (sample.values[k]) row.values[slot[k]] = CellValue::Real(*sample.values[k]);
        out.push_back(std::move(row));
    }
    return out;
}

const SourceSchema* configured(const IdentityContext& identity, std::string_view key) {
    for (const SourceSchema* s : identity.schemas)
        if (s->domain_key == key) return s;
    return nullptr;
}

}  // namespace

uint32_t onboard_row_limit(uint64_t poll_interval_secs) {
    return static_cast<uint32_t>(900 / std::max<uint64_t>(poll_interval_secs, 1) + 60);
}

int64_t onboard_stale_limit_ms(uint64_t poll_interval_secs) {
    const uint64_t secs = std::min<uint64_t>(std::max<uint64_t>(poll_interval_secs, 30), uint64_t{1} << 40);
    return static_cast<int64_t>(secs * 3000);
}

OnboardViewContexts::OnboardViewContexts(CollectorState& state) : identity(state), live(state), store(state.store) {}

OnboardInputs gather_onboard_inputs(OnboardViewContexts contexts, int64_t now_ms) {
    const IdentityContext& identity = contexts.identity;
    OnboardInputs in;
    const SourceSchema* connection = configured(identity, "connection");
    const SourceSchema* starlink = configured(identity, kStarlinkDomain);
    const uint32_t limit = onboard_row_limit(identity.config.poll_interval_secs);
    const int64_t since = now_ms - kOnboardWindowMs;
    auto store = contexts.store.lock();
    StoreConnection& conn = *store;
    if (starlink) in.ring_rows = read_ring(conn, identity.collector_id, since);
    {
        auto blobs = contexts.live.published_blobs.lock();
        auto it = blobs->find({std::string(kStarlinkDomain), std::string(kObstructionBlobName)});
        if (it != blobs->end()) in.obstruction_blob = it->second.bytes;
    }
    if (connection)
        if (auto r = latest_raw_row(conn, *connection, identity.collector_id)) in.latest_connection = std::move(*r);
    if (starlink)
        if (auto r = latest_raw_row(conn, *starlink, identity.collector_id)) in.latest_starlink = std::move(*r);
    if (connection)
        if (auto r = newest_raw_rows_since(conn, *connection, identity.collector_id, since, limit))
            in.connection_rows = std::move(*r);
    if (starlink)
        if (auto r = newest_raw_rows_since(conn, *starlink, identity.collector_id, since, limit))
            in.starlink_rows = std::move(*r);
    return in;
}

Result<std::string> build_onboard_view(OnboardViewContexts contexts) {
    const int64_t now_ms = system_wall_clock().now_ms();
    // The rows read are let go before the render: both at once would double
    // the request's heap.
    const OnboardView view = [&] {
        OnboardInputs in = gather_onboard_inputs(contexts, now_ms);
        const IdentityContext& identity = contexts.identity;
        const auto snapshot = read_status_snapshot(identity.data_dir);
        return compute_onboard_view(in, snapshot, now_ms, onboard_stale_limit_ms(identity.config.poll_interval_secs));
    }();
    return render_onboard_partial(view);
}

}  // namespace qx::collector
