/*
 * Default bodies of Source's optional operations. Each reports nothing: no history, samples, blobs
 * or recheck, and no interval of its own.
 */
#include "source/source.hpp"

namespace qx {

// Returns an empty optional that is already complete, so waiting on it returns at once.
BackfillFuture Source::backfill_history(int64_t, int64_t) {
    return ready_future(std::optional<std::vector<Row>>());
}

std::vector<Row> Source::take_ring_samples() { return {}; }

std::vector<Blob> Source::current_blobs() const { return {}; }

bool Source::wants_link_recheck(const Row&, const Row&) const { return false; }

bool Source::request_recheck() { return false; }

std::optional<uint64_t> Source::default_interval_ms() const { return std::nullopt; }

std::vector<Blob> Source::take_new_blobs() { return {}; }

}  // namespace qx
