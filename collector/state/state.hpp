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

// The daemon's shared state comes in contexts, one for each concern its
// tasks share: a task, and each function beneath it, takes only the
// contexts it touches. CollectorState holds them all (as its bases), so the
// daemon still makes and owns one object; each context says what it holds,
// which tasks use it and how.
//
// What each lock guards the compiler checks (QX_GUARDED_BY,
// core/thread_annotations.hpp); the order they are taken in is this, whole.
// The locks named live in: LiveContext (live_values, recent_blobs,
// published_blobs, the queue: live_outbox), LocationContext (location,
// gps_reader), OnboardContext (the watches), FleetCommandContext
// (staged_renewal_key), and StoreContext (store_care/store_context.hpp:
// store, carried_unshipped, the store's notice), the store's care's part,
// whose functions take that alone. A lock is held while taking only those
// named after it on its line:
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

// Who this run is and what it was started with: set by start-up before any
// task starts and immutable after, so every task reads it without a lock.
// Every task reads some of it: the store's path and the schemas of its
// tables too (StoreFacts, shared with the store's context).
struct IdentityContext : virtual StoreFacts {
    Config config;
    std::filesystem::path data_dir;
    std::string collector_id;
    std::string stream_url;
    Dek dek;
};

// The live data the fleet's operator watches and the onboard page shows. The
// collection loop fills it (newest rows, the dish's blobs, the outbox) and
// waits on live_wakeup; the beat sender drains the outbox and reads the
// newest rows and recent blobs; the fleet's LiveMode command extends the
// lease; the onboard page reads the published blobs. Each map is behind a
// lock of its own, nothing else taken while it is held (live_values and
// published_blobs may be taken under the store's lock).
struct LiveContext {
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
};

// What the fleet has taken and how much went: the stream session raises the
// cursors on acknowledgements and counts them, the beat sender counts what
// it ships, the heartbeat reads and resets the counts; the status writer, the
// reconnect loop, the retention pass and the store's care read the cursors.
// All atomic: no lock.
struct ShippingContext {
    // Raised by BatchAck and SummaryAck only (atomic maximum).
    CursorCell acked_cursor = make_cursor_cell();
    CursorCell summary_cursor = make_cursor_cell();
    // Counted by the fleet stream, read and reset by the heartbeat.
    std::atomic<uint64_t> beats_shipped{0};
    std::atomic<uint64_t> buckets_shipped{0};
    std::atomic<uint64_t> acks{0};
    // Every SummaryAck of the run, never reset: the beat sender tells by it
    // that the fleet has taken a beat of carried summaries.
    std::atomic<uint64_t> summary_acks_seen{0};
};

// Where the site is and the GPS reader that follows it: start-up starts the
// reader, the collection loop reads the location for each pass, the fleet's
// SetLocation command changes both. Each behind a lock of its own, never
// one taken while the other is held; each may take the fix slot's lock.
struct LocationContext {
    Guarded<LocationState> location;
    Guarded<std::optional<GpsReaderHandle>> gps_reader;
};

// The onboard page's setting and where it is served: the fleet's
// LocalStatus command publishes the setting, the onboard page follows it and
// publishes the address it bound, the setup page reads that address. The
// watches lock themselves (state/watch.hpp); onboard_local_override is set
// by start-up and immutable after.
struct OnboardContext {
    Watch<OnboardSetting> onboard_setting;
    Watch<std::optional<SocketAddress>> onboard_bound;
    // The configuration sets the page itself: the fleet's setting is stored
    // but not applied.
    bool onboard_local_override = false;
};

// What the fleet's commands leave for one another: the key a Renew staged
// for the RenewedCert that follows, and whether a Decommission has begun.
// Only the command dispatch uses it, one command at a time.
struct FleetCommandContext {
    // The PEM of a key generated for a pending renewal.
    Guarded<std::optional<SecretString>> staged_renewal_key;  // wiped when replaced
    std::atomic<bool> decommissioning{false};
};

struct CollectorState : IdentityContext,
                        LiveContext,
                        ShippingContext,
                        LocationContext,
                        OnboardContext,
                        FleetCommandContext,
                        StoreContext {};

}  // namespace qx::collector
