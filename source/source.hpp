// The interface every telemetry source implements, with the defaults of the
// operations a source may leave alone.
//
// Asynchronous operations: `sample` and `backfill_history` return a
// std::future, for every source. A source whose work is quick and local (the
// host source reads /proc) does it inside the call and returns a ready future;
// a source that talks to a device or the network starts the work on a thread
// of its own and returns at once, so the collection loop is never blocked in
// the call itself. The loop waits on the future with a deadline (wait_until)
// and keeps serving its other work meanwhile. Why futures: they are standard,
// carry a value or an error, can be waited on with a deadline, and leave each
// source free to run its work how it needs to. Two rules keep this safe:
//   - the context is borrowed only for the call: a source copies what its
//     background work needs before returning;
//   - the work behind a future honours deadlines of its own, so every future
//     completes in bounded time (a future from std::async blocks in its
//     destructor until then). The loop awaits it before calling the source
//     again.
//
// Store operations take the open connection, which the caller holds under
// the store lock; they never lock it themselves and pass database errors up
// unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "source/queries.hpp"
#include "core/schema/schema.hpp"

namespace qx {

// What `sample` receives for one collection pass.
struct SampleContext {
    std::string hostname;      // the host's name, "unknown" when unreadable
    std::string collector_id;  // assigned by the fleet
    int64_t now_ms = 0;        // wall-clock time of the pass, Unix ms; rows are stamped with it
    // The steady-clock time the collection loop counts the sources' due
    // times from (the pass's scheduled time, not the moment of this call,
    // which comes later by the samples before it); none outside the loop.
    std::optional<std::chrono::steady_clock::time_point> pass_time{};
};

// A named item a source publishes for the pages and the fleet link. `name` is
// one of the blob names declared in the source's schema (static text).
struct Blob {
    std::string_view name;
    std::vector<uint8_t> data;
    bool operator==(const Blob&) const = default;
};

using SampleFuture = std::future<Result<std::vector<Row>>>;
using BackfillFuture = std::future<std::optional<std::vector<Row>>>;

// A future that is already complete.
template <typename T>
std::future<T> ready_future(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return p.get_future();
}

class Source {
public:
    virtual ~Source() = default;

    // 1. The source's static schema (lives for the whole program).
    virtual const SourceSchema& schema() const = 0;

    // 2. Rows of this pass (possibly none), or an error.
    virtual SampleFuture sample(const SampleContext& ctx) = 0;

    // 3. The source's own history of the `window_ms` up to `now_ms`.
    //    Default: none, at once.
    virtual BackfillFuture backfill_history(int64_t window_ms, int64_t now_ms);

    // 4. Moves out the high-rate rows gathered since the previous call.
    //    Default: none.
    virtual std::vector<Row> take_ring_samples();

    // 5. Copies of the blobs the source holds now, not marked taken.
    //    Default: none.
    virtual std::vector<Blob> current_blobs() const;

    // 6. Whether the change from `previous` to `newest` (rows of this
    //    source's domain) means the link should be re-checked. Default: false.
    virtual bool wants_link_recheck(const Row& previous, const Row& newest) const;

    // 7. Asks the source to re-check the link at its next sample; true when
    //    it accepts. Default: false, nothing changes.
    virtual bool request_recheck();

    // 8. The source's own sampling interval; none means every pass.
    //    Default: none.
    virtual std::optional<uint64_t> default_interval_ms() const;

    // 9. Each blob version published since the previous call, once.
    //    Default: none.
    virtual std::vector<Blob> take_new_blobs();

    // 10. Inserts the row into the domain's raw table; a row whose
    //     (collector_id, timestamp) is stored already is dropped silently.
    //     Returns the number of rows inserted (0 or 1).
    virtual Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) = 0;

    // 11. The newest stored row of the collector, or none.
    virtual Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view collector_id) = 0;

    // 12. Stored rows strictly newer than `since_ms`, oldest first, at most `limit`.
    virtual Result<std::vector<Row>> rows_since(StoreConnection& conn, std::string_view collector_id,
                                                int64_t since_ms, uint32_t limit) = 0;

    // 13. The source's trend column, every collector in the store, since `since_ms`.
    virtual Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection& conn, int64_t since_ms) = 0;

    // 14. As 13 for the listed collectors; an empty list gives an empty
    //     result without touching the store.
    virtual Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection& conn,
                                                            std::span<const std::string> collector_ids,
                                                            int64_t since_ms) = 0;
};

}  // namespace qx
