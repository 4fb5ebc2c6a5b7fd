// The running daemon's shared state, created once at start-up and shared by
// every task until the process ends.
#pragma once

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
#include "collector/store_care/store_context.hpp"
#include "collector/location/location.hpp"
#include "collector/location/location_reader.hpp"
#include "collector/state/watch.hpp"
#include "core/keys/dek.hpp"
#include "core/secret.hpp"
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

// The store's care's part (db_path, schemas, the store cell, the care's
// wakeup, carried_unshipped and the store's notice) is its base,
// StoreContext (store_care/store_context.hpp); the care's functions take
// that alone. Fields in their documented order. Immutable after start-up:
// config, db_path, data_dir, collector_id, schemas, stream_url,
// onboard_local_override and dek. Everything else is atomic, a signal or
// channel, or behind a lock of its own: what each lock guards the compiler
// checks (QX_GUARDED_BY, core/thread_annotations.hpp); the order they are
// taken in is this, whole.
// A lock is held while taking only those named after it on its line:
//   store            -> live_values (the heartbeat fills what it lacks from
//                       the store), carried_unshipped (a carry's step notes
//                       the times it brought in), published_blobs (the onboard page reads
//                       the dish's map beside the store's rows), the page
//                       check's counts (store_care/store_check.cpp), the
//                       store's notice lock (StoreNotice, which a renewal
//                       sets) and the status.json write the care makes
//                       (StatusWrite: the writers' lock, the link's), the
//                       stop's holds (StopHold, which a renewal's move takes)
//   location         -> the fix slot's lock (ExternalFixSlot::mu)
//   gps_reader       -> the fix slot's lock; never taken with location held
//   staged_renewal_key, recent_blobs, live_values, published_blobs,
//   carried_unshipped, the
//   watches (onboard_setting, onboard_bound), the queue: nothing else is
//                       taken while one is held
//   the signals (Notify, Latch) -> the Wakeup attached to them (core/sync.hpp)
// The log's own locks (core/log/) come after all of these: code may log
// under any lock, and the log takes none of them.
struct CollectorState : StoreContext {
    Config config;
    std::filesystem::path data_dir;
    std::string collector_id;
    std::string stream_url;
    Watch<OnboardSetting> onboard_setting;
    Watch<std::optional<SocketAddress>> onboard_bound;
    bool onboard_local_override = false;
    // Raised by BatchAck and SummaryAck only (atomic maximum).
    CursorCell acked_cursor = make_cursor_cell();
    CursorCell summary_cursor = make_cursor_cell();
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
    Guarded<LocationState> location;
    Guarded<std::optional<GpsReaderHandle>> gps_reader;
    std::atomic<bool> decommissioning{false};
};

}  // namespace qx::collector
