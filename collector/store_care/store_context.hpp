// What the store's care shares with the rest of the running daemon, and
// all it touches of it: the store's path and the schemas of its tables, the
// store cell, the care's wakeup, the times of the rows a carry brought in
// that the fleet has not taken yet, and the store's notice (what became of
// a store found damaged, and how far a carry is), which status.json says.
// The daemon's state (state/state.hpp) holds it as its base; the care's
// functions (store_care.hpp) take this alone.
//
// Thread contract: db_path and schemas are set once at start, before the
// tasks that use the store, and only read afterwards. Everything else is
// the store cell's own (its lock), a signal, or behind a lock of its own
// (QX_GUARDED_BY); the order the locks are taken in is the daemon state's
// (state/state.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collector/store_care/store_cell.hpp"
#include "core/guarded.hpp"
#include "core/saturating.hpp"
#include "core/store/rollup_tiers.hpp"
#include "core/schema/schema.hpp"
#include "core/sync.hpp"

namespace qx::collector {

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

// The store's notice, as status.json gives it (store_notice) to `status`,
// the support bundle and the pages: what became of a store found damaged in
// this run, then what a carry into the new store has done so far.
class StoreNotice {
public:
    // What became of a store found damaged in this run (store_renewal.hpp);
    // empty when nothing happened.
    void set_store(std::string text) {
        MutexLock g(mu_);
        store_ = std::move(text);
    }
    // What a carry into the new store has done so far (store_carry.hpp),
    // said after the store's words; empty when none is under way.
    void set_carry(std::string text) {
        MutexLock g(mu_);
        carry_ = std::move(text);
    }
    // Both, "; " between them; empty when neither says anything.
    std::string text() const {
        MutexLock g(mu_);
        if (carry_.empty()) return store_;
        return store_.empty() ? carry_ : store_ + "; " + carry_;
    }

private:
    mutable Mutex mu_;
    std::string store_ QX_GUARDED_BY(mu_);
    std::string carry_ QX_GUARDED_BY(mu_);
};

// Writes status.json now, the store's notice as it stands in it: given by
// the daemon, so that what the care says is read at once, not at the
// status writer's next turn. Empty: nothing is written.
using StatusWrite = std::function<void()>;

// The store's path and the schemas of its tables: facts of the run, set once
// at start before any task and only read after. The care reads them, and so
// does every task that reads the store's rows; the daemon's state holds them
// once, shared by its identity and this context (a virtual base of both).
struct StoreFacts {
    std::filesystem::path db_path;
    // The configured sources' schemas, in source order: their raw rows are
    // carried first, and their carried summaries shipped.
    std::vector<const SourceSchema*> schemas;
};

struct StoreContext : virtual StoreFacts {
    // Every use of the database in the daemon runs under this lock; a store
    // found damaged is renewed there (store_cell.hpp).
    StoreCell store;
    // Wakes the care's worker (store_carry.hpp, run_store_care): a use of
    // the store left work for the care, or a renewal began a carry.
    Notify care_wakeup;
    // Domain key -> the times of the rows a carry brought into the store
    // whose summaries the fleet has not taken yet (store_carry.hpp adds to
    // it, the beat sender ships and takes them off).
    Guarded<std::map<std::string, CarriedSpans>> carried_unshipped;
    StoreNotice store_notice;
};

}  // namespace qx::collector
