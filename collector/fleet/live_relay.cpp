/*
 * Turns one live item's rows into CollectorMessages and passes each to `send`, stopping at the
 * first send that returns false. An item whose kind has its lowest bit set goes out as one
 * LiveHistory per identity schema that has rows. Any other item goes out as readings: rows of a
 * known domain are sorted by timestamp, converted by to_reading, given the stored blobs, and cut
 * into ReadingBatch messages at the ends batch_ends picks. The blob store in LiveContext is shared
 * and stays locked while blobs are attached.
 */
#include "collector/fleet/live_relay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/saturating.hpp"

namespace qx::collector {

namespace {

// The cell of the first column called `name`, or nullptr.
const CellValue* cell_named(const SourceSchema& schema, const Row& row, std::string_view name) {
    // Only the first column with the name counts: if the row is shorter than that column's index,
    // the result is nullptr even when a later column has the same name.
    for (size_t i = 0; i < schema.columns.size(); ++i)
        if (schema.columns[i].name == name) return i < row.values.size() ? &row.values[i] : nullptr;
    return nullptr;
}

int64_t int_named(const SourceSchema& schema, const Row& row, std::string_view name) {
    const CellValue* c = cell_named(schema, row, name);
    // A missing cell or one holding anything but an int reads as 0; a real is not converted.
    const int64_t* v = c ? c->if_int() : nullptr;
    return v ? *v : 0;
}

double real_named(const SourceSchema& schema, const Row& row, std::string_view name) {
    const CellValue* c = cell_named(schema, row, name);
    const double* v = c ? c->if_real() : nullptr;
    return v ? *v : 0.0;
}

const SourceSchema* schema_of(const IdentityContext& identity, std::string_view domain) {
    for (const SourceSchema* s : identity.schemas)
        if (s->domain_key == domain) return s;
    return nullptr;
}

// Sends one message per schema, in the order of identity.schemas, and none for a schema with no
// rows in the item; columns are chosen once, at that schema's first row.
bool relay_history(const LiveItem& item, const IdentityContext& identity, const SendFn& send) {
    for (const SourceSchema* schema : identity.schemas) {
        pb::CollectorMessage msg;
        pb::LiveHistory* h = nullptr;
        std::vector<IndexedColumn> columns;
        for (const Row& row : item.rows) {
            if (row.domain_key != schema->domain_key) continue;
            if (!h) {
                h = msg.mutable_live_history();
                h->set_domain(schema->domain_key);
                columns = select_history_columns(*schema);
                for (const auto& [index, def] : columns) h->add_columns(def->name);
            }
            pb::HistoryRow* out = h->add_rows();
            out->set_timestamp(row.timestamp);
            for (const auto& [index, def] : columns) {
                // NaN stands for a cell that is absent or holds neither a real nor an int, such as
                // text.
                double v = std::numeric_limits<double>::quiet_NaN();
                if (index < row.values.size()) {
                    if (const double* r = row.values[index].if_real()) v = *r;
                    else if (const int64_t* i = row.values[index].if_int()) v = static_cast<double>(*i);
                }
                out->add_values(v);
            }
        }
        if (h && !send(std::move(msg))) return false;
    }
    return true;
}

struct Keyed {
    const Row* row;
    const SourceSchema* schema;
};

// Attaches each recent blob to the newest reading of its domain; blobs too
// old are dropped, blobs without a reading of their domain wait.
void attach_blobs(std::vector<pb::Reading>& readings, LiveContext& live, int64_t now_ms) {
    // The guard lives until the function returns, so the store stays locked across the whole scan.
    auto blobs = live.recent_blobs.lock();
    if (blobs->empty()) return;
    for (auto it = blobs->begin(); it != blobs->end();) {
        // sat_sub keeps the age from overflowing on extreme stamps; a stamp later than now gives a
        // negative age, so that blob is kept.
        if (sat_sub(now_ms, it->second.stored_at_ms) > kBlobMaxAgeMs) {
            it = blobs->erase(it);
            continue;
        }
        const std::string& domain = it->first.first;
        // Readings are in ascending timestamp order, so the reverse search finds the latest one of
        // the domain. A blob with an empty domain never matches and waits until it is too old.
        auto newest = std::find_if(readings.rbegin(), readings.rend(),
                                   [&](const pb::Reading& r) { return !domain.empty() && r.domain() == domain; });
        if (newest == readings.rend()) {
            ++it;
            continue;
        }
        pb::ExtraValue* e = newest->add_extra();
        e->set_name(it->first.second);
        e->set_text(std::string(it->second.bytes.begin(), it->second.bytes.end()));
        // Erasing after attaching means each blob goes out at most once.
        it = blobs->erase(it);
    }
}

bool relay_readings(const LiveItem& item, const IdentityContext& identity, LiveContext& live, const SendFn& send,
                    const WallClock& wall) {
    std::vector<Keyed> rows;
    rows.reserve(item.rows.size());
    for (const Row& row : item.rows)
        if (const SourceSchema* s = schema_of(identity, row.domain_key)) rows.push_back({&row, s});
    if (rows.empty()) return true;
    // The sort is stable, so rows with equal timestamps keep their order in the item, and blobs go
    // to the last of them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Keyed& a, const Keyed& b) { return a.row->timestamp < b.row->timestamp; });

    std::vector<pb::Reading> readings;
    readings.reserve(rows.size());
    std::vector<int64_t> stamps;
    stamps.reserve(rows.size());
    for (const Keyed& k : rows) {
        readings.push_back(to_reading(*k.row, *k.schema));
        stamps.push_back(k.row->timestamp);
    }
    attach_blobs(readings, live, wall.now_ms());

    size_t begin = 0;
    for (size_t end : batch_ends(stamps)) {
        pb::CollectorMessage msg;
        pb::ReadingBatch* batch = msg.mutable_reading_batch();
        batch->mutable_readings()->Reserve(static_cast<int>(end - begin));
        for (size_t i = begin; i < end; ++i) *batch->add_readings() = std::move(readings[i]);
        // The cursor is the timestamp of the batch's last reading. Every end is greater than its
        // begin, so end - 1 is inside the batch.
        batch->set_cursor(stamps[end - 1]);
        if (!send(std::move(msg))) return false;
        begin = end;
    }
    return true;
}

}  // namespace

std::vector<IndexedColumn> select_history_columns(const SourceSchema& schema) {
    return live_column_order(schema.columns);
}

pb::Reading to_reading(const Row& row, const SourceSchema& schema) {
    pb::Reading r;
    r.set_timestamp(row.timestamp);
    // Host rows fill fixed fields from named columns, and a missing column gives 0. Rows of other
    // domains carry every cell as a named extra value, in column order.
    if (schema.domain_key == "host") {
        const CellValue* host = cell_named(schema, row, "hostname");
        if (host && host->if_text()) r.set_hostname(*host->if_text());
        r.set_cpu_usage(real_named(schema, row, "cpu_usage"));
        // A negative count wraps before it is narrowed: -1 becomes 4294967295.
        r.set_cpu_count(static_cast<uint32_t>(static_cast<uint64_t>(int_named(schema, row, "cpu_count"))));
        r.set_mem_total(static_cast<uint64_t>(int_named(schema, row, "mem_total")));
        r.set_mem_used(static_cast<uint64_t>(int_named(schema, row, "mem_used")));
        r.set_disk_total(static_cast<uint64_t>(int_named(schema, row, "disk_total")));
        r.set_disk_used(static_cast<uint64_t>(int_named(schema, row, "disk_used")));
        r.set_load_1(real_named(schema, row, "load_1"));
        r.set_load_5(real_named(schema, row, "load_5"));
        r.set_load_15(real_named(schema, row, "load_15"));
        r.set_uptime_secs(static_cast<uint64_t>(int_named(schema, row, "uptime_secs")));
        return r;
    }
    r.set_domain(schema.domain_key);
    const size_t n = std::min(schema.columns.size(), row.values.size());
    r.mutable_extra()->Reserve(static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        pb::ExtraValue* e = r.add_extra();
        e->set_name(schema.columns[i].name);
        const CellValue& v = row.values[i];
        // A cell that is none of the three kinds leaves an extra value with only its name.
        if (const int64_t* x = v.if_int()) e->set_int_(*x);
        else if (const double* d = v.if_real()) e->set_real(*d);
        else if (const std::string* t = v.if_text()) e->set_text(*t);
    }
    return r;
}

// Ends batches of at most kMaxBatchReadings, moving a cut back so that equal timestamps stay
// together unless one run fills the whole batch. With a limit of 3 and ts [1,2,2,2,3], the first
// cut moves from 3 back to 1, then 4 and 5 follow, giving [1,4,5]. Empty input gives no ends.
std::vector<size_t> batch_ends(std::span<const int64_t> ts) {
    std::vector<size_t> ends;
    size_t begin = 0;
    while (begin < ts.size()) {
        size_t end = std::min(begin + kMaxBatchReadings, ts.size());
        if (end < ts.size() && ts[end - 1] == ts[end]) {
            // Back to the last change of timestamp inside the batch, if any.
            size_t cut = end - 1;
            while (cut > begin && ts[cut - 1] == ts[cut]) --cut;
            if (cut > begin) end = cut;
        }
        ends.push_back(end);
        begin = end;
    }
    return ends;
}

bool relay_live_item(const LiveItem& item, const IdentityContext& identity, LiveContext& live, const SendFn& send,
                     const WallClock& wall) {
    const bool history = (static_cast<uint8_t>(item.kind) & 1) != 0;
    return history ? relay_history(item, identity, send) : relay_readings(item, identity, live, send, wall);
}

}  // namespace qx::collector
