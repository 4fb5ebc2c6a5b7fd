#include "collector/store_care/store_check.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/store/summary_store.hpp"

namespace qx::collector {

namespace {

class PageCheck {
public:
    PageCheck(StoreCell& cell, const SteadyClock& clock) : cell_(cell), clock_(clock) {}
    PageCheck(const PageCheck&) = delete;
    PageCheck& operator=(const PageCheck&) = delete;

    // Under the store's lock.
    void consider(StoreConnection& conn, uint64_t store_number) {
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
            return not_checked(failures, reader.error());
        }
        running_.store(true, std::memory_order_release);
        thread_ = std::jthread([this, reader = std::move(*reader), store_number, failures]() mutable {
            run(reader, store_number, failures);
            running_.store(false, std::memory_order_release);
        });
    }

private:
    void run(StoreConnection& reader, uint64_t store_number, uint64_t failures) {
        auto found = check_store_pages(reader);
        reader = StoreConnection();
        if (!found) return not_checked(failures, found.error());
        if (*found) return cell_.damage_found(store_number, std::move(**found));
        QX_INFO(log::kCollectorLogTarget,
                "The store was checked after repeated failures and its pages are whole: the failures have "
                "another cause",
                {"event", "collector.store_checked"}, {"failures", failures});
    }

    static void not_checked(uint64_t failures, const Error& why) {
        QX_WARN(log::kCollectorLogTarget,
                "The store could not be checked after repeated failures; it is checked again at later ones",
                {"event", "collector.store_checked"}, {"failures", failures}, {"error", why.compact()});
    }

    StoreCell& cell_;
    const SteadyClock& clock_;
    std::optional<SteadyClock::time_point> last_start_;
    std::atomic<bool> running_{false};
    // Last, so that it is joined before the rest goes.
    std::jthread thread_;
};

}  // namespace

StoreCell::Check store_page_check(StoreCell& cell, const SteadyClock& clock) {
    auto check = std::make_shared<PageCheck>(cell, clock);
    return [check](StoreConnection& conn, uint64_t store_number) { check->consider(conn, store_number); };
}

}  // namespace qx::collector
