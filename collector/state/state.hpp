// The running daemon's shared state, created once at start-up and shared by
// every task until the process ends.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/config.hpp"
#include "core/guarded.hpp"
#include "collector/state/link_status.hpp"
#include "collector/state/local_status.hpp"
#include "collector/state/store_cell.hpp"
#include "collector/location/location.hpp"
#include "collector/location/location_reader.hpp"
#include "collector/state/watch.hpp"
#include "core/keys/dek.hpp"
#include "core/saturating.hpp"
#include "core/secret.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/store/sql.hpp"
#include "core/sync.hpp"
#include "core/schema/schema.hpp"

namespace qx::collector {

enum class LiveItemKind : uint8_t { Readings = 0, History = 1 };

// One entry of the live outbox.
struct LiveItem {
    std::vector<Row> rows;
    LiveItemKind kind = LiveItemKind::Readings;
};

inline constexpr size_t kLiveOutboxCapacity = 1000;

struct StoredBlob {
    std::vector<uint8_t> bytes;
    int64_t stored_at_ms = 0;
};

// (domain key, blob name) -> bytes and when they were stored.
using BlobMap = std::map<std::pair<std::string, std::string>, StoredBlob>;

// The times of rows a carry brought into the store, oldest and newest.
struct CarriedTimes {
    int64_t from_ms = 0;
    int64_t to_ms = 0;
};
// A domain's carried times, more than a 5-minute bucket apart, oldest first.
using CarriedSpans = std::vector<CarriedTimes>;

// Adds [from_ms, to_ms] to `spans`, joined with those it overlaps or that
// start at most a 5-minute bucket after it ends (or end at most one before
// it starts): no whole bucket fits between them, so the joined times touch
// no bucket that neither did, and a carry's steps, a row interval apart,
// make one span.
inline void note_carried(CarriedSpans& spans, int64_t from_ms, int64_t to_ms) {
    CarriedTimes joined{from_ms, to_ms};
    CarriedSpans out;
    for (const CarriedTimes& s : spans) {
        if (s.to_ms < sat_sub(joined.from_ms, kFiveMinuteMs) || s.from_ms > sat_add(joined.to_ms, kFiveMinuteMs)) {
            out.push_back(s);
            continue;
        }
        joined.from_ms = std::min(joined.from_ms, s.from_ms);
        joined.to_ms = std::max(joined.to_ms, s.to_ms);
    }
    out.push_back(joined);
    std::sort(out.begin(), out.end(), [](const CarriedTimes& a, const CarriedTimes& b) { return a.from_ms < b.from_ms; });
    spans = std::move(out);
}

// Takes [from_ms, until_ms) off `spans`.
inline void take_off_carried(CarriedSpans& spans, int64_t from_ms, int64_t until_ms) {
    CarriedSpans out;
    for (const CarriedTimes& s : spans) {
        if (s.to_ms < from_ms || s.from_ms >= until_ms) {
            out.push_back(s);
            continue;
        }
        if (s.from_ms < from_ms) out.push_back({s.from_ms, from_ms - 1});
        if (s.to_ms >= until_ms) out.push_back({until_ms, s.to_ms});
    }
    spans = std::move(out);
}

// Fields in their documented order. Immutable after start-up: config,
// db_path, data_dir, collector_id, schemas, stream_url, onboard_local_override
// and dek. Everything else is atomic, a signal or channel, or behind a lock
// of its own: what each lock guards the compiler checks (QX_GUARDED_BY,
// core/thread_annotations.hpp); the order they are taken in is this, whole.
// A lock is held while taking only those named after it on its line:
//   store            -> live_values (the heartbeat fills what it lacks from
//                       the store), carried_unshipped (a carry's step notes
//                       the times it brought in), published_blobs (the onboard page reads
//                       the dish's map beside the store's rows), the page
//                       check's counts (store_care/store_check.cpp), the
//                       link's notice lock (LinkStatus, which a renewal
//                       sets), the stop's holds (StopHold, which a renewal's
//                       move takes)
//   location         -> the fix slot's lock (ExternalFixSlot::mu)
//   gps_reader       -> the fix slot's lock; never taken with location held
//   staged_renewal_key, recent_blobs, live_values, published_blobs,
//   carried_unshipped, the
//   watches (onboard_setting, onboard_bound), the queue: nothing else is
//                       taken while one is held
//   the signals (Notify, Latch) -> the Wakeup attached to them (core/sync.hpp)
// The log's own locks (core/log/) come after all of these: code may log
// under any lock, and the log takes none of them.
struct CollectorState {
    Config config;
    std::filesystem::path db_path;
    std::filesystem::path data_dir;
    std::string collector_id;
    // The configured sources' schemas, in source order.
    std::vector<const SourceSchema*> schemas;
    std::string stream_url;
    Watch<OnboardSetting> onboard_setting;
    Watch<std::optional<SocketAddress>> onboard_bound;
    bool onboard_local_override = false;
    // Raised by BatchAck and SummaryAck only (atomic maximum).
    CursorCell acked_cursor = make_cursor_cell();
    CursorCell summary_cursor = make_cursor_cell();
    // Every use of the database in the daemon runs under this lock; a store
    // found damaged is renewed there (state/store_cell.hpp).
    StoreCell store;
    // The PEM of a key generated for a pending renewal.
    Guarded<std::optional<SecretString>> staged_renewal_key;  // wiped when replaced
    Dek dek;
    // At most kLiveOutboxCapacity items, the oldest dropped; the signal wakes
    // the beat sender after each push.
    BoundedQueue<LiveItem> live_outbox{kLiveOutboxCapacity};
    Notify live_outbox_signal;
    // Unix ms when the operator's live lease ends (atomic maximum).
    std::atomic<int64_t> live_until_ms{0};
    Notify live_wakeup;
    Guarded<BlobMap> recent_blobs;
    Guarded<BlobMap> published_blobs;
    // Domain key -> that domain's newest row.
    Guarded<std::map<std::string, Row>> live_values;
    // Counted by the fleet stream, read and reset by the heartbeat.
    std::atomic<uint64_t> beats_shipped{0};
    std::atomic<uint64_t> buckets_shipped{0};
    std::atomic<uint64_t> acks{0};
    // Every SummaryAck of the run, never reset: the beat sender tells by it
    // that the fleet has taken a beat of carried summaries.
    std::atomic<uint64_t> summary_acks_seen{0};
    // Wakes the care's worker (store_care/store_carry.hpp, run_store_care):
    // a use of the store left work for the care, or a renewal began a carry.
    Notify care_wakeup;
    // Domain key -> the times of the rows a carry brought into the store
    // whose summaries the fleet has not taken yet (store_care/store_carry.hpp
    // adds to it, the beat sender ships and takes them off).
    Guarded<std::map<std::string, CarriedSpans>> carried_unshipped;
    Guarded<LocationState> location;
    Guarded<std::optional<GpsReaderHandle>> gps_reader;
    std::atomic<bool> decommissioning{false};
};

}  // namespace qx::collector
