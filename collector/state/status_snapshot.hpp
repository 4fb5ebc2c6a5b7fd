// The daemon's fleet-link status, published in status.json for the status
// command, the support bundle and the local pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "collector/state/link_status.hpp"
#include "collector/store_care/store_context.hpp"
#include "core/clock.hpp"

namespace qx::collector {

struct StatusSnapshot {
    int64_t snapshot_ms = 0;
    bool connected = false;
    std::optional<int64_t> last_ack_ms;
    int64_t acked_cursor = 0;
    int64_t summary_cursor = 0;
    uint64_t reconnects = 0;
    // Attempts that failed to open the stream since it was last open;
    // written only when there are some.
    std::optional<uint64_t> failed_attempts;
    // What became of a store found damaged in this run; written only when there is something.
    std::optional<std::string> store_notice;
    // When the fleet last acknowledged a summary beat (which moved
    // summary_cursor); written only once one has been.
    std::optional<int64_t> last_summary_ack_ms;
    // The domains of the sources the daemon runs, and why its starlink
    // source asks no dish; written by a daemon that publishes its settings.
    std::optional<std::vector<std::string>> sources;
    std::optional<std::string> dish_source_off;
    // The boot clock's reading (core/clock.hpp) beside snapshot_ms, and the
    // machine's start it counts from: what tells a snapshot's true age where
    // the wall clock was set since. Written by a writer that knows it; both
    // or neither.
    std::optional<int64_t> boot_ms;
    std::optional<std::string> boot_id;

    bool operator==(const StatusSnapshot&) const = default;
};

// Pretty JSON with the six keys in field order, then store_notice,
// last_summary_ack_ms, sources, dish_source_off, failed_attempts, boot_ms
// and boot_id when there are such; no
// final line end. A reader of the six keys alone reads it as before.
std::string serialize_status_snapshot(const StatusSnapshot& s);
// Nothing for anything but one object with the required keys of the right types.
std::optional<StatusSnapshot> parse_status_snapshot(std::string_view text);

// Replaces <data_dir>/status.json through status.json.tmp and a rename,
// with the link's state and the store's notice (`store`), dated `now_ms`
// on the wall clock and read on `boot` beside it. The daemon's writers are
// serialised here, so two writes never share the temporary file. A failure
// is logged and swallowed.
void write_status_snapshot(const LinkStatus& link, const StoreNotice& store, const std::filesystem::path& data_dir,
                           int64_t acked_cursor, int64_t summary_cursor, int64_t now_ms,
                           const BootClock& boot = system_boot_clock());

// A snapshot's age as of now, and whether the wall clock was set since it
// was written.
struct SnapshotAge {
    // By the boot clock where the snapshot was read on it in this start of
    // the machine, else by the wall clock (then below zero when the clock
    // was set back past it).
    int64_t age_ms = 0;
    // How far the wall clock was set since (forward above zero, back below),
    // where the boot clock tells and it was set by more than a clock drifts
    // (kClockSetMinMs, and a thousandth of the age); none otherwise.
    std::optional<int64_t> clock_set_ms;
    bool operator==(const SnapshotAge&) const = default;
};
inline constexpr int64_t kClockSetMinMs = 2000;
SnapshotAge status_snapshot_age(const StatusSnapshot& s, int64_t now_ms, const BootClock& boot);

// Nothing when the file is missing, unreadable or malformed.
// The most of status.json that is read; a larger file counts as unreadable.
inline constexpr size_t kStatusSnapshotMaxBytes = 64 * 1024;

std::optional<StatusSnapshot> read_status_snapshot(const std::filesystem::path& data_dir);

// Free heap the status writer leaves with the process; more goes back to the
// system on its next turn.
inline constexpr size_t kFreeHeapSlack = 4 * 1024 * 1024;

// How often the running daemon rewrites status.json.
inline constexpr std::chrono::seconds kStatusWritePeriod{10};
// A status.json older than three of the writer's turns is stale: the daemon
// that wrote it may no longer run, and what it says of the link is not known.
inline constexpr std::chrono::seconds kStatusSnapshotFreshFor = 3 * kStatusWritePeriod;
inline constexpr int64_t kStatusSnapshotFreshForMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kStatusSnapshotFreshFor).count();

// Writes the snapshot at once and then every kStatusWritePeriod until
// stopped; on each turn it also hands free heap beyond kFreeHeapSlack back to
// the system, and then runs `each_turn` when given (the daemon's look for a
// new identity).
void run_status_writer(std::stop_token stop, std::filesystem::path data_dir,
                       std::shared_ptr<const LinkStatus> link, const StoreNotice& store, CursorCell acked_cursor,
                       CursorCell summary_cursor, const WallClock& wall = system_wall_clock(),
                       const SteadyClock& steady = system_steady_clock(),
                       const std::function<void()>& each_turn = {},
                       const BootClock& boot = system_boot_clock());

}  // namespace qx::collector
