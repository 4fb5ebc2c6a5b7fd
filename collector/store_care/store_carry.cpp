#include "collector/store_care/store_carry.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "collector/store_care/damaged_copies.hpp"
#include "collector/store_care/store_salvage.hpp"
#include "core/log/log.hpp"
#include "core/log/log_targets.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// The status writer publishes the notice every 10 s; between, a step says
// it no more often than this.
constexpr auto kNoticeSpacing = std::chrono::seconds(5);

}  // namespace

StoreCarry::StoreCarry(StoreContext& store, StatusWrite write_status, std::shared_ptr<const SecretString> key,
                       const WallClock& wall, const SteadyClock& steady, SteadyClock::duration step)
    : store_(store), write_status_(std::move(write_status)), key_(std::move(key)), wall_(wall), steady_(steady),
      step_(step) {}

void StoreCarry::publish(bool now) {
    if (!carry_) {
        store_.store_notice.set_carry({});
    } else {
        store_.store_notice.set_carry(carry_progress_words(carry_->record(), carry_->report()));
    }
    if (!write_status_) return;
    const auto t = steady_.now();
    if (!now && t - published_ < kNoticeSpacing) return;
    published_ = t;
    write_status_();
}

bool StoreCarry::step() {
    // Taken as the care's worker takes it: what the step leaves for the
    // care is done on this thread as it lets go.
    auto store = store_.store.care_lock();
    if (carry_ && store.store_number() != store_number_) {
        // The store was renewed under the carry: the new one says its own.
        carry_.reset();
        publish(true);
    }
    if (!store->is_open()) return false;
    CareStates& care = store.care();
    // A carry ends where it began: the store in service, or carrying.
    auto ended = [&] {
        if (care.phase() == CarePhase::carrying) care.go(CarePhase::in_service);
    };
    if (!carry_) {
        auto record = carry_on_record(store_.db_path, *store);
        if (!record || !*record) return false;
        const std::filesystem::path copy = (*record)->carry.record.copy;
        if ((*record)->set_aside) {
            QX_WARN(log::kCollectorLogTarget,
                    fmt::format("The store records {}: the record is set aside and nothing is carried",
                                *(*record)->set_aside),
                    {"event", "collector.store_carried"});
            (void)forget_carry(*store);
            ended();
            return false;
        }
        auto resumed = RowCarry::resume(carry_copy_opener(copy, key_->view()), *store);
        if (!resumed) {
            // The copy that no longer opens ends the carry, said in its line;
            // one removed by hand ends it with what it had carried. A look
            // the card fails is no answer: the carry is tried again.
            std::error_code looked;
            const bool copy_there = std::filesystem::exists(copy, looked);
            if (!store->damage() && !is_store_damage(resumed.error()) && (copy_there || looked)) {
                QX_WARN(log::kCollectorLogTarget, "A carry into the store could not go on; it is tried again",
                        {"event", "collector.store_carried"}, {"error", resumed.error().compact()});
                return false;
            }
            if (store->damage()) return false;
            (void)forget_carry(*store);
            if (!copy_there) {
                const uint64_t carried = (*record)->carry.report.carried();
                QX_WARN(log::kCollectorLogTarget,
                        fmt::format("The copy a carry into the store was carrying from, {}, is gone: the carry ends "
                                    "with the {} rows it had carried, and carries nothing more",
                                    copy.string(), carried),
                        {"event", "collector.store_carried"}, {"carried", carried}, {"moved_to", copy.string()});
            } else {
                CarryReport report;
                report.failed = std::move(resumed).error();
                report.finished = true;
                log_carry_end(report, copy, (*record)->carry.record.began_ms, wall_.now_ms());
            }
            ended();
            return false;
        }
        carry_ = std::move(*resumed);
        store_number_ = store.store_number();
        if (carry_->report().carried() > 0)
            QX_INFO(log::kCollectorLogTarget,
                    fmt::format("The carry into the new store goes on where it stopped: {} rows carried of {}",
                                carry_->report().carried(), copy.string()),
                    {"event", "collector.store_carry_begun"}, {"moved_to", copy.string()});
        publish(true);
    }
    // Taken up in service (at start, or after a check that found the store
    // whole): the care is carrying again. It goes on while the store's
    // pages are checked; in another phase the care has the store, and the
    // carry waits for a later turn.
    if (care.phase() == CarePhase::in_service) care.go(CarePhase::carrying);
    if (care.phase() != CarePhase::carrying && care.phase() != CarePhase::checking) return false;
    auto spans = carry_->step(*store, step_, steady_);
    if (!spans) {
        QX_WARN(log::kCollectorLogTarget, "A step of the carry into the new store failed; it is taken up again",
                {"event", "collector.store_carried"}, {"error", spans.error().compact()});
        carry_.reset();
        return false;
    }
    if (!spans->empty()) {
        auto unshipped = store_.carried_unshipped.lock();
        for (const CarriedSpan& s : *spans)
            for (const SourceSchema* schema : store_.schemas) {
                if (raw_table_name(schema->domain_key) != s.table) continue;
                note_carried((*unshipped)[schema->domain_key], s.oldest_ms, s.newest_ms);
            }
    }
    if (!carry_->finished()) {
        publish(false);
        return true;
    }
    const CarryReport report = carry_->report();
    const CarryRecord record = carry_->record();
    carry_.reset();
    ended();
    log_carry_end(report, record.copy, record.began_ms, wall_.now_ms());
    // What the carry wrote goes into the store's file, and its log back
    // to nothing.
    if (auto merged = store->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !merged)
        QX_WARN(log::kCollectorLogTarget, "Could not merge the store's write-ahead log after the carry",
                {"error", merged.error().compact()});
    publish(true);
    return false;
}

void hand_store_care_to_worker(StoreContext& store) {
    store.store.set_worker([&store] { store.care_wakeup.notify_one(); });
}

void run_store_care(std::stop_token stop, StoreContext& store, StatusWrite write_status,
                    std::shared_ptr<const SecretString> key) {
    StoreCarry carry(store, std::move(write_status), std::move(key));
    const SteadyClock& steady = system_steady_clock();
    while (!stop.stop_requested()) {
        store.store.tend();
        if (carry.step()) {
            // Off the lock: the collection and the stream take the store.
            store.care_wakeup.wait_until(stop, steady.now() + kCarryPause, steady);
            continue;
        }
        store.care_wakeup.wait_until(stop, steady.now() + kCarryIdle, steady);
    }
}

}  // namespace qx::collector
