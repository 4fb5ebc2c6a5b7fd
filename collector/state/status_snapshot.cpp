/*
 * Publishes the daemon's link status as status.json and reads it back. write_status_snapshot
 * gathers a StatusSnapshot from the link, the store notice, the cursors and the boot clock under
 * one process-wide lock, serialises it and replaces the file through a fixed staged name.
 * run_status_writer repeats that every kStatusWritePeriod. Readers go through read_status_snapshot
 * and parse_status_snapshot, which reject the whole snapshot when a required key is missing or
 * mistyped but drop only the malformed optional key. status_snapshot_age then prefers the boot
 * clock over the wall clock to date it.
 */
#include "collector/state/status_snapshot.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "core/log/log_targets.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/staged_file.hpp"
#include "core/sync.hpp"
#include "platform/heap.hpp"

namespace qx::collector {

namespace {

// Replaces `dest` with `bytes` through its fixed staged name (created or
// truncated). No flush to stable storage: the file is a report rewritten
// every kStatusWritePeriod.
Status replace_file(const std::filesystem::path& dest, std::string_view bytes) {
    // Mode 0666 is narrowed by the umask; with a fixed name every writer stages into the same
    // temporary file, which is why writers_lock exists.
    auto staged = fs::StagedFile::create(
        dest, {.mode = 0666, .apply_umask = true, .durable = false, .fixed_name = true});
    // The staged file's own name, rebuilt here only so that the error messages can name it.
    const std::filesystem::path tmp = dest.parent_path() / fs::fixed_staged_name(dest.filename().string());
    if (!staged) return std::move(staged).error().context(fmt::format("Failed to create {}", tmp.string()));
    if (auto st = staged->write(bytes); !st)
        return std::move(st).error().context(fmt::format("Failed to write {}", tmp.string()));
    if (auto st = staged->commit(); !st)
        return std::move(st).error().context(fmt::format("Failed to rename {} to {}", tmp.string(), dest.string()));
    return {};
}

// The daemon's writers (status writer, stream session, reconnect loop) share
// the one temporary name; without this lock one writer could truncate the
// temporary file while another renames it into place, leaving a torn
// status.json.
Mutex& writers_lock() {
    // A function-local static is built once on first use, and that initialisation is thread-safe,
    // so no writer sees an unbuilt lock.
    static Mutex mu;
    return mu;
}

}  // namespace

std::string serialize_status_snapshot(const StatusSnapshot& s) {
    json::Value obj = json::Value::object();
    obj["snapshot_ms"] = s.snapshot_ms;
    obj["connected"] = s.connected;
    // Always written, as null when there has been no ack, so the key is present for readers of the
    // six keys.
    obj["last_ack_ms"] = s.last_ack_ms ? json::Value(*s.last_ack_ms) : json::Value(nullptr);
    obj["acked_cursor"] = s.acked_cursor;
    obj["summary_cursor"] = s.summary_cursor;
    obj["reconnects"] = s.reconnects;
    if (s.store_notice) obj["store_notice"] = *s.store_notice;
    if (s.last_summary_ack_ms) obj["last_summary_ack_ms"] = *s.last_summary_ack_ms;
    if (s.sources) obj["sources"] = *s.sources;
    if (s.dish_source_off) obj["dish_source_off"] = *s.dish_source_off;
    if (s.failed_attempts) obj["failed_attempts"] = *s.failed_attempts;
    // A boot reading without its boot id could not be matched to a start of the machine, so the
    // pair is written only whole.
    if (s.boot_ms && s.boot_id) {
        obj["boot_ms"] = *s.boot_ms;
        obj["boot_id"] = *s.boot_id;
    }
    return json::write_pretty(obj);
}

std::optional<StatusSnapshot> parse_status_snapshot(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value& obj = *doc;
    // Gives nothing for a missing key or one that is not an integer; each caller decides whether
    // that rejects the snapshot or is ignored.
    auto i64 = [&](std::string_view key) -> std::optional<int64_t> {
        const json::Value* v = json::find(obj, key);
        if (!v) return std::nullopt;
        auto r = json::as_i64(*v, key);
        return r ? std::optional<int64_t>(*r) : std::nullopt;
    };

    StatusSnapshot s;
    auto snapshot_ms = i64("snapshot_ms");
    auto acked = i64("acked_cursor");
    const json::Value* connected = json::find(obj, "connected");
    const json::Value* reconnects = json::find(obj, "reconnects");
    // snapshot_ms, acked_cursor, a boolean connected and reconnects are required; summary_cursor
    // is optional although the writer always emits it.
    if (!snapshot_ms || !acked || !connected || !connected->is_boolean() || !reconnects) return std::nullopt;
    auto reconnect_count = json::as_u64(*reconnects, "reconnects");
    if (!reconnect_count) return std::nullopt;
    s.snapshot_ms = *snapshot_ms;
    s.connected = connected->get<bool>();
    s.acked_cursor = *acked;
    s.reconnects = *reconnect_count;

    // An absent or null last_ack_ms stays unset, but a present non-integer rejects the whole
    // snapshot.
    if (const json::Value* v = json::find(obj, "last_ack_ms"); v && !v->is_null()) {
        auto ms = i64("last_ack_ms");
        if (!ms) return std::nullopt;
        s.last_ack_ms = *ms;
    }
    if (json::find(obj, "summary_cursor")) {
        auto cursor = i64("summary_cursor");
        if (!cursor) return std::nullopt;
        s.summary_cursor = *cursor;
    }
    if (const json::Value* v = json::find(obj, "store_notice"); v && v->is_string())
        s.store_notice = v->get<std::string>();
    // Unlike last_ack_ms, a malformed value here is ignored rather than rejecting the snapshot.
    if (json::find(obj, "last_summary_ack_ms"))
        if (auto ms = i64("last_summary_ack_ms")) s.last_summary_ack_ms = *ms;
    // The daemon's settings: taken whole or not at all, so that a list
    // that does not read is never shown as the daemon's.
    if (const json::Value* v = json::find(obj, "sources"); v && v->is_array()) {
        std::vector<std::string> names;
        for (const json::Value& name : *v)
            if (name.is_string()) names.push_back(name.get<std::string>());
        // Any non-string element makes the counts differ, so the list is dropped whole.
        if (names.size() == v->size()) s.sources = std::move(names);
    }
    if (const json::Value* v = json::find(obj, "dish_source_off"); v && v->is_string())
        s.dish_source_off = v->get<std::string>();
    if (const json::Value* v = json::find(obj, "failed_attempts"))
        if (auto n = json::as_u64(*v, "failed_attempts")) s.failed_attempts = *n;
    // The boot clock's reading: both or neither.
    const json::Value* boot_id = json::find(obj, "boot_id");
    if (auto boot_ms = i64("boot_ms"); boot_ms && boot_id && boot_id->is_string()) {
        s.boot_ms = *boot_ms;
        s.boot_id = boot_id->get<std::string>();
    }
    return s;
}

void write_status_snapshot(const LinkStatus& link, const StoreNotice& store, const std::filesystem::path& data_dir,
                           int64_t acked_cursor, int64_t summary_cursor, int64_t now_ms, const BootClock& boot) {
    // Held across gathering as well as writing, so the file always ends as one writer's complete
    // snapshot.
    MutexLock g(writers_lock());
    StatusSnapshot s;
    s.snapshot_ms = now_ms;
    // An empty boot id means the boot clock cannot tell, and neither boot field is written.
    if (std::string id = boot.boot_id(); !id.empty()) {
        s.boot_ms = boot.boot_ms();
        s.boot_id = std::move(id);
    }
    s.connected = link.connected.load();
    s.reconnects = link.reconnects.load();
    // Zero counts and zero times are read as none and left out of the file.
    if (const uint64_t failed = link.failed_attempts.load(); failed > 0) s.failed_attempts = failed;
    if (int64_t ack = link.last_ack_ms.load(); ack > 0) s.last_ack_ms = ack;
    s.acked_cursor = acked_cursor;
    s.summary_cursor = summary_cursor;
    if (std::string notice = store.text(); !notice.empty()) s.store_notice = std::move(notice);
    if (int64_t ack = link.last_summary_ack_ms.load(); ack > 0) s.last_summary_ack_ms = ack;
    if (auto settings = link.run_settings()) {
        s.sources = std::move(settings->sources);
        s.dish_source_off = std::move(settings->dish_source_off);
    }

    if (auto st = replace_file(data_file_path(data_dir, DataFile::StatusSnapshot), serialize_status_snapshot(s)); !st)
        QX_WARN(log::kStatusLogTarget, "Failed to write status snapshot", {"error", st.error().compact()});
}

SnapshotAge status_snapshot_age(const StatusSnapshot& s, int64_t now_ms, const BootClock& boot) {
    SnapshotAge a;
    a.age_ms = sat_sub(now_ms, s.snapshot_ms);
    // The boot clock only dates a snapshot written in this same start of the machine; otherwise
    // the wall-clock age stands.
    if (!s.boot_ms || !s.boot_id || s.boot_id->empty() || *s.boot_id != boot.boot_id()) return a;
    const int64_t boot_age = sat_sub(boot.boot_ms(), *s.boot_ms);
    // A negative boot age cannot come from the same boot clock, so the wall-clock age is kept.
    if (boot_age < 0) return a;
    // The part of the wall-clock age the boot clock does not account for: a wall age of 70000 and
    // a boot age of 10000 give 60000, above the 2010 allowed (2000 plus a thousandth of 10000), so
    // the clock was set forward by 60000 and the age is 10000.
    const int64_t set = sat_sub(a.age_ms, boot_age);
    a.age_ms = boot_age;
    // Clocks kept in step drift apart slowly: by far less than a thousandth.
    if (set > kClockSetMinMs + boot_age / 1000 || set < -(kClockSetMinMs + boot_age / 1000)) a.clock_set_ms = set;
    return a;
}

std::optional<StatusSnapshot> read_status_snapshot(const std::filesystem::path& data_dir) {
    auto text = read_data_file(data_dir, DataFile::StatusSnapshot, kStatusSnapshotMaxBytes);
    if (!text) return std::nullopt;
    return parse_status_snapshot(*text);
}

void run_status_writer(std::stop_token stop, std::filesystem::path data_dir,
                       std::shared_ptr<const LinkStatus> link, const StoreNotice& store, CursorCell acked_cursor,
                       CursorCell summary_cursor, const WallClock& wall, const SteadyClock& steady,
                       const std::function<void()>& each_turn, const BootClock& boot) {
    // A do-while writes once at start-up before the first sleep; the loop ends when sleep_for
    // returns false.
    do {
        write_status_snapshot(*link, store, data_dir, acked_cursor->load(), summary_cursor->load(), wall.now_ms(),
                              boot);
        // A burst of work (page requests, a rollup) leaves free heap behind;
        // it goes back to the system here rather than staying with the process.
        (void)platform::release_free_heap(kFreeHeapSlack);
        // Runs after the write and the heap release on every turn, including the first.
        if (each_turn) each_turn();
    } while (sleep_for(stop, kStatusWritePeriod, steady));
}

}  // namespace qx::collector
