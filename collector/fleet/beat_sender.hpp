// The beat sender: the outbound half of one fleet stream session. On every
// beat tick it sends a Heartbeat with each domain's newest live values and
// then a SummaryBeat with the finished 5-minute summaries the fleet has not
// acknowledged, and one of the buckets a carry brought into the store
// behind the acknowledged cursor (build_carried_beat), taken off
// `carried_unshipped` once the fleet has acknowledged it; when the live outbox is signalled it relays the outbox's
// items; when the process is asked to stop it says Goodbye and ends.
//
// Thread contract: run_beat_sender is the body of one thread per session.
// It shares the contexts of BeatContexts with the collection loop and the
// receive loop: it takes the store lock (then, nested, the lock of `live_values`), the
// outbox's and `recent_blobs`' locks, never while a message is being sent.
// The builders below take the same locks themselves; a SummaryBeat holds the
// store lock only while it reads a bounded run of rows, and summarises and
// encodes them with the lock released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "collector/state/state.hpp"
#include "collector/fleet/outbound.hpp"
#include "core/clock.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/sync.hpp"

namespace qx::collector {

// A beat's buckets are the store's 5-minute buckets.
inline constexpr int64_t kBeatBucketMs = kFiveMinuteMs;
inline constexpr size_t kMaxBeatBuckets = 1000;
// The encoded size a SummaryBeat keeps within, well under the 4 MiB a gRPC
// server accepts by default.
inline constexpr size_t kMaxBeatBytes = size_t{3} << 20;

// The beat period in seconds from QX_SUMMARY_INTERVAL's value: a decimal
// unsigned integer (an optional "+") limited to 5..300; anything else 30.
uint64_t beat_period_secs(const std::optional<std::string>& value);

// The per-collector phase offset of the summary cut-off: FNV-1a 64 of the
// id modulo 25,000 (an empty id gives 6,037).
uint64_t beat_offset_ms(std::string_view collector_id);

// The live columns a Heartbeat carries for a domain (none for most).
std::span<const std::string_view> heartbeat_columns(std::string_view domain);

// The Heartbeat at `tick_ms`: each configured domain's newest row from
// `live_values`, else the store's newest row (then cached in `live_values`).
pb::Heartbeat build_heartbeat(const IdentityContext& identity, LiveContext& live, StoreCell& store, int64_t tick_ms);

// Why a beat could not be built: the domain being read and the error;
// `encoding` tells a sketch that failed to encode from a store error.
struct BeatFailure {
    std::string domain;
    Error error;
    bool encoding = false;
};

// The SummaryBeat of a tick: for each domain, at most 1000/n (at least 1)
// buckets after `summary_cursor` that finished by the cut-off (tick time
// minus the offset, down to a bucket boundary), and of those the oldest,
// across domains, whose encoding fits in `max_bytes`. The buckets of the
// oldest start always go, even when they alone are larger. The cursor is the
// newest bucket sent of each domain that sent some, or just before the first
// bucket left out of a domain that sent none, whichever is oldest: what is
// left out goes in a later beat. Takes the store lock for each run of rows it
// reads. An empty beat when nothing is due.
std::variant<pb::SummaryBeat, BeatFailure> build_summary_beat(const IdentityContext& identity, StoreCell& store,
                                                             int64_t summary_cursor, int64_t tick_ms,
                                                             uint64_t offset_ms, size_t max_bytes = kMaxBeatBytes);

// The SummaryBeat of buckets a carry brought into the store behind the
// acknowledged `summary_cursor` (`carried_unshipped`, taken as
// `carried`): of each domain, the buckets of its oldest carried times, from
// their first up to the acknowledged bucket (those after it are the next
// beats' own), as far as the cut-off, at most 1000/n (at least 1), oldest
// first across domains while they fit in `max_bytes`. Its cursor is
// `summary_cursor`, so that the fleet's cursor never goes back. `shipped`
// gets, of each domain read, the times its buckets cover: [from, until).
// An empty beat when nothing is due (no acknowledgement yet: every beat
// starts at the oldest row then).
struct CarriedShipped {
    std::string domain;
    int64_t from_ms = 0;
    int64_t until_ms = 0;
};
std::variant<pb::SummaryBeat, BeatFailure> build_carried_beat(const IdentityContext& identity, StoreCell& store,
                                                             const std::map<std::string, CarriedSpans>& carried,
                                                             int64_t summary_cursor, int64_t tick_ms,
                                                             uint64_t offset_ms, std::vector<CarriedShipped>& shipped,
                                                             size_t max_bytes = kMaxBeatBytes);

struct BeatSenderOptions {
    const WallClock* wall = &system_wall_clock();
    const SteadyClock* steady = &system_steady_clock();
    // The process's stop request; stop_signal() when null.
    Latch* stop = nullptr;
    // The beat period; from QX_SUMMARY_INTERVAL when not given.
    std::optional<uint64_t> period_secs;
    // Which of the three waits is checked first: a uniform draw of 0..2.
    std::function<uint64_t(uint64_t lo, uint64_t hi)> draw;
};

// What the beat sender reads, ships and counts of the daemon's state.
struct BeatContexts {
    // The daemon's own state holds them all.
    BeatContexts(CollectorState& state)
        : identity(state), live(state), shipping(state), store(state.store),
          carried_unshipped(state.carried_unshipped), store_notice(state.store_notice) {}

    const IdentityContext& identity;  // the id, the schemas
    LiveContext& live;                // the outbox, the newest values, the recent blobs
    ShippingContext& shipping;        // the counts, the SummaryAcks seen
    StoreCell& store;
    Guarded<std::map<std::string, CarriedSpans>>& carried_unshipped;
    // What status.json says of the store (the store's context's).
    const StoreNotice& store_notice;
};

// The task body. Ends after Goodbye, when a send fails, or when `cancel` is
// requested (the session's end, also during a blocked send).
void run_beat_sender(std::stop_token cancel, BeatContexts contexts, std::shared_ptr<OutboundQueue> outbound,
                     CursorCell summary_cursor, const BeatSenderOptions& options = {});

}  // namespace qx::collector
