/*
 * Runs one fleet-stream session after another, logging how each one ended, updating the link
 * counters and status.json, then sleeping a backoff before the next. The backoff step grows with
 * each attempt and is capped at the last table entry. It returns only when deps.sleep says so.
 */
#include "collector/fleet/reconnect.hpp"

#include <algorithm>
#include <random>

#include "core/log/log_targets.hpp"
#include "collector/state/status_snapshot.hpp"
#include "core/log/log.hpp"

namespace qx::collector {

namespace {
}

void run_reconnect_loop(LinkStatus& link, const StoreNotice& store, const std::filesystem::path& data_dir,
                        const CursorCell& acked_cursor, const CursorCell& summary_cursor,
                        const ReconnectDeps& deps) {
    // Sessions since the last reset. It picks the backoff step: min(attempts, 5) indexes
    // reconnect_backoff_secs, so the sixth attempt onward waits around 120 s.
    uint64_t attempts = 0;
    while (true) {
        const auto session_start = deps.steady->now();
        bool refused_before_connect = false;

        Status result = deps.run_session();
        if (!result) {
            const Error& e = result.error();
            if (link.connected.load()) {
                QX_INFO(log::kStreamLogTarget, "Stream to fleet server dropped — reconnecting");
                QX_DEBUG(log::kStreamLogTarget, "stream drop detail", {"error", e.compact()});
            } else {
                // A refusal counts only when the stream never opened. It shortens the delay for
                // the first two attempts.
                refused_before_connect = is_connection_refused(e);
                QX_WARN(log::kStreamLogTarget, "Stream connection failed — will retry", {"error", e.compact()},
                        {"refused", refused_before_connect});
            }
        } else {
            QX_INFO(log::kStreamLogTarget, "Stream closed by fleet server — reconnecting");
            // Only a clean close of a long session resets the backoff; a
            // session ended by an error never does, however long it ran.
            const auto lasted =
                std::chrono::duration_cast<std::chrono::seconds>(deps.steady->now() - session_start);
            if (lasted.count() >= 60) attempts = 0;
        }

        // exchange clears the flag and reports whether this session had opened the stream. An
        // opened one counts as a reconnect and clears the failed-attempt count.
        if (link.connected.exchange(false)) {
            link.reconnects.fetch_add(1);
            link.failed_attempts.store(0);
        } else {
            // An attempt that never opened the stream.
            link.failed_attempts.fetch_add(1);
        }
        write_status_snapshot(link, store, data_dir, acked_cursor->load(), summary_cursor->load(),
                              deps.wall->now_ms());

        // Example: a refused connect at attempts 0 or 1 waits a flat 1 s. Anything else, say
        // attempts 3, waits 30 s passed through jittered_delay.
        uint64_t delay = 1;
        if (!(attempts <= 1 && refused_before_connect))
            delay = jittered_delay(reconnect_backoff_secs[std::min<uint64_t>(attempts, 5)], deps.draw);
        ++attempts;
        if (!deps.sleep(std::chrono::seconds(delay))) return;
    }
}

}  // namespace qx::collector
