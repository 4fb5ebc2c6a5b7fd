#include "collector/store_care/store_check.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "collector/store_care/store_confirm.hpp"
#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/store/brownout_vfs.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

class PageCheck {
public:
    PageCheck(StoreCell& cell, const SteadyClock& clock, StoreReopen reopen)
        : cell_(cell), clock_(clock), reopen_(std::move(reopen)) {}
    PageCheck(const PageCheck&) = delete;
    PageCheck& operator=(const PageCheck&) = delete;

    // The cell's check: called where a use of the store lets go, under its
    // lock (store_cell.hpp).
    void operator()(StoreConnection& conn, uint64_t store_number) {
        cell_.mutex().assert_held();
        consider(conn, store_number);
    }

private:
    void consider(StoreConnection& conn, uint64_t store_number) QX_REQUIRES(cell_.mutex()) {
        if (conn.card_failed() && !conn.damage()) return open_again(conn);
        // While the card fails, what it fails says nothing of the pages:
        // they are looked at once it has answered every call for a while,
        // at a later use.
        if (!card_steady()) return;
        if (conn.damage() && !conn.damage_confirmed()) return confirm(conn, store_number);
        const uint64_t failures = conn.unexplained_failures();
        if (failures < kFailuresBeforeCheck || running_.load(std::memory_order_acquire)) return;
        const auto now = clock_.now();
        if (last_start_ && now - *last_start_ < kCheckSpacing) return;
        last_start_ = now;
        conn.clear_unexplained_failures();
        if (thread_.joinable()) thread_.join();  // finished: running_ is false
        auto reader = conn.open_reader();
        if (!reader) {
            // The key opened this store: a reader it does not open finds
            // the store's first page damaged.
            if (is_store_damage(reader.error())) {
                conn.note_damage_found(Error(fmt::format("{}; its check could not open it: {}",
                                                         sqlite3_errstr(SQLITE_CORRUPT), reader.error().message()),
                                             ErrorKind::Other, SQLITE_CORRUPT));
                return;
            }
            return not_checked_here(failures, reader.error());
        }
        if (!cell_.care_held().go(CarePhase::checking)) return;
        running_.store(true, std::memory_order_release);
        thread_ = std::jthread([this, reader = std::move(*reader), store_number, failures]() mutable {
            run(reader, store_number, failures);
            running_.store(false, std::memory_order_release);
        });
    }

    // A connection that met the card failing for longer than the store
    // waits answers nothing more: the store is opened again in its place
    // as soon as it opens (a card still failing fails the opening, tried
    // again at the next use). Its pages are looked at only if failures
    // without a cause go on.
    void open_again(StoreConnection& conn) QX_REQUIRES(cell_.mutex()) {
        if (!reopen_) return;
        // While a check runs, its finding decides where the care goes.
        CareStates& care = cell_.care_held();
        if (care.phase() != CarePhase::checking && !care.go(CarePhase::failing_io)) return;
        auto again = reopen_();
        if (!again) return;  // at a later use
        const uint64_t failures = conn.unexplained_failures();
        conn = std::move(*again);
        if (care.phase() == CarePhase::failing_io) care.go(CarePhase::in_service);
        const IoFailures failed = io_failures();
        QX_WARN(log::kCollectorLogTarget,
                fmt::format("The card holding the store failed its calls for longer than the store waits ({} "
                            "failed since {}); it answers again, and the store was opened again and stays in "
                            "service",
                            failed.failed, format_utc_minute(failed.since_ms)),
                {"event", "collector.store_reopened"}, {"failures", failures}, {"lasting", failed.lasting});
    }

    // Damage SQLite said: the connection that met it answers nothing more
    // ("out of memory"), so the store is opened again in its place, and its
    // pages are checked off the lock (confirm_store_damage). A store whose
    // check finds its pages whole goes on with the connection opened again.
    void confirm(StoreConnection& conn, uint64_t store_number) QX_REQUIRES(cell_.mutex()) {
        // Nothing to open it again with: SQLite's word is taken, as it is
        // said.
        if (!reopen_) return conn.note_damage_found(*conn.damage());
        // The connection waits for the running check: it is counted when it
        // is replaced.
        if (running_.load(std::memory_order_acquire)) return;
        const Error reported = *conn.damage();
        {
            MutexLock counts(counts_mu_);
            if (!reported_first_) reported_first_ = reported.compact();
            reported_ += conn.damage_reports();
        }
        // The failed step tried again: the store opened anew. One that does
        // not open for damage is left to the check, which finds so.
        if (auto again = reopen_(); again) conn = std::move(*again);
        const auto now = clock_.now();
        // Damage said is confirmed at once, whichever use met it (a beat's
        // read as a rollup's), after a check of failures without a cause
        // too; only a confirmation that found every page whole holds the
        // next for the spacing: what was said waits for it then.
        {
            MutexLock counts(counts_mu_);
            if (found_whole_ && now - *found_whole_ < kCheckSpacing && conn.is_open() && !conn.damage()) return;
        }
        if (!cell_.care_held().go(CarePhase::checking)) return;
        last_start_ = now;
        if (thread_.joinable()) thread_.join();
        // Opened here, where the connection is: tried once more when it does
        // not open for damage, as confirm_store_damage would.
        auto reader = conn.open_reader();
        if (!reader && is_store_damage(reader.error())) reader = conn.open_reader();
        running_.store(true, std::memory_order_release);
        thread_ = std::jthread([this, reader = std::move(reader), opener = conn.reader_opener(), reported,
                                store_number, now]() mutable {
            bool first = true;
            const uint64_t failures_before = io_failure_count();
            auto found = confirm_store_damage(reported, {}, [&]() -> Result<StoreConnection> {
                if (!std::exchange(first, false) && opener) return opener();
                if (!reader) return reader.error();
                return std::move(*reader);
            });
            report_confirmation(believed(std::move(found), failures_before), store_number, now);
            running_.store(false, std::memory_order_release);
        });
    }

    // On the check's thread.
    void report_confirmation(Result<std::optional<Error>> found, uint64_t store_number,
                             SteadyClock::time_point began) {
        uint64_t reports = 0;
        std::string first;
        {
            MutexLock counts(counts_mu_);
            reports = std::exchange(reported_, 0);
            first = std::exchange(reported_first_, std::nullopt).value_or("");
            if (found && !*found) found_whole_ = began;
        }
        if (!found) return not_checked(store_number, reports, found.error());
        if (*found) return cell_.damage_found(store_number, std::move(**found));
        cell_.check_ended(store_number);
        QX_WARN(log::kCollectorLogTarget,
                fmt::format("SQLite said the store is damaged ({}), but its check found every page whole: a read "
                            "that failed and passed when tried again, as a failing card gives. The store was "
                            "opened again and stays in service",
                            first),
                {"event", "collector.store_checked"}, {"failures", reports});
    }

    // What a check found, believed only when the card failed nothing while
    // it read: else it is a check that could not run.
    static Result<std::optional<Error>> believed(Result<std::optional<Error>> found, uint64_t failures_before) {
        if (found && *found && io_failure_count() != failures_before)
            return Error(fmt::format("the card failed reads while the check ran ({})", (*found)->compact()),
                         ErrorKind::Io, SQLITE_IOERR);
        return found;
    }

    void run(StoreConnection& reader, uint64_t store_number, uint64_t failures) {
        const uint64_t failures_before = io_failure_count();
        auto found = believed(check_store_pages(reader), failures_before);
        reader = StoreConnection();
        if (!found) return not_checked(store_number, failures, found.error());
        if (*found) return cell_.damage_found(store_number, std::move(**found));
        cell_.check_ended(store_number);
        QX_INFO(log::kCollectorLogTarget,
                "The store was checked after repeated failures and its pages are whole: the failures have "
                "another cause",
                {"event", "collector.store_checked"}, {"failures", failures});
    }

    // No check began: said where the connection is, the care unmoved.
    static void not_checked_here(uint64_t failures, const Error& why) {
        QX_WARN(log::kCollectorLogTarget,
                "The store could not be checked after repeated failures; it is checked again at later ones",
                {"event", "collector.store_checked"}, {"failures", failures}, {"error", why.compact()});
    }

    // On the check's thread.
    void not_checked(uint64_t store_number, uint64_t failures, const Error& why) {
        cell_.check_ended(store_number);
        not_checked_here(failures, why);
    }

    StoreCell& cell_;
    const SteadyClock& clock_;
    StoreReopen reopen_;
    std::optional<SteadyClock::time_point> last_start_ QX_GUARDED_BY(cell_.mutex());
    // Damage SQLite said of the connections opened again in place of those
    // that met it, since a confirmation last said so: how many times, and
    // its first words. Said by the next confirmation that ends.
    Mutex counts_mu_;
    uint64_t reported_ QX_GUARDED_BY(counts_mu_) = 0;
    std::optional<std::string> reported_first_ QX_GUARDED_BY(counts_mu_);
    // When the last confirmation that found every page whole began.
    std::optional<SteadyClock::time_point> found_whole_ QX_GUARDED_BY(counts_mu_);
    std::atomic<bool> running_{false};
    // Last, so that it is joined before the rest goes. Started and joined
    // under the store's lock.
    std::jthread thread_ QX_GUARDED_BY(cell_.mutex());
};

}  // namespace

StoreCell::Check store_page_check(StoreCell& cell, const SteadyClock& clock, StoreReopen reopen) {
    auto check = std::make_shared<PageCheck>(cell, clock, std::move(reopen));
    return [check](StoreConnection& conn, uint64_t store_number) { (*check)(conn, store_number); };
}

}  // namespace qx::collector
