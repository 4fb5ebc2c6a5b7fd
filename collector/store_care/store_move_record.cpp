#include "collector/store_care/store_move_record.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "collector/store_care/damaged_copies.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/log/log_targets.hpp"
#include "core/staged_file.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr const char* kRecordSuffix = "-move";
// A record holds two names; anything larger is none of the daemon's.
constexpr size_t kRecordMaxBytes = 16 * 1024;
// What a move takes after the store's file, in its order.
constexpr const char* kMovedLogs[] = {"-wal", "-shm"};
// A record set aside: "<file>-move.set-aside", then "-2", "-3" ...
constexpr const char* kSetAsideInfix = ".set-aside";
constexpr int kSetAsideNames = 100;

std::filesystem::path beside_as(const std::filesystem::path& p, const char* suffix) {
    return std::filesystem::path(p.string() + suffix);
}

// Anything at all at `p`, a link included; a name that cannot be looked at
// counts as there, so that nothing is put over it.
bool name_taken(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// What the record beside `file` says: nothing (no record), the copy it
// names, or why it describes no move of this store.
struct RecordRead {
    std::optional<std::filesystem::path> copy;
    std::optional<std::string> refused;
};

RecordRead read_record(const std::filesystem::path& file) {
    const std::filesystem::path record = store_move_record_path(file);
    auto text = fs::read_beneath(folder_of(file), record.filename(), kRecordMaxBytes);
    if (!text && text.error().kind() == ErrorKind::NotFound) return {};
    if (!text) return {std::nullopt, "could not be read: " + text.error().compact()};
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return {std::nullopt, "is not the daemon's"};
    const json::Value* from = json::find(*parsed, "file");
    const json::Value* to = json::find(*parsed, "moved_to");
    if (!from || !to || !from->is_string() || !to->is_string()) return {std::nullopt, "is not the daemon's"};
    if (from->get<std::string>() != file.filename().string())
        return {std::nullopt, "names another store, " + text::shown_visibly(from->get<std::string>())};
    const std::string copy = to->get<std::string>();
    if (copy.find('/') != std::string::npos || !is_damaged_copy_name(file, copy))
        return {std::nullopt, "names no copy of it: " + text::shown_visibly(copy)};
    return {file.parent_path() / copy, std::nullopt};
}

// The logs at the store's name that go to the copy; an error when one is
// at both names.
Result<std::vector<std::pair<std::filesystem::path, std::filesystem::path>>> logs_to_move(const StoreMove& move) {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renames;
    for (const char* suffix : kMovedLogs) {
        const std::filesystem::path from = beside_as(move.file, suffix);
        const std::filesystem::path to = beside_as(move.moved_to, suffix);
        if (!name_taken(from)) continue;
        if (name_taken(to))
            return Error(fmt::format(
                "The move aside of the damaged store {} to {} was cut short, and both {} and {} are there: one "
                "would be put over the other. Keep the one that belongs to the copy (its rows read with it), "
                "move the other away, then start again",
                move.file.string(), move.moved_to.string(), from.string(), to.string()));
        renames.emplace_back(from, to);
    }
    return renames;
}

}  // namespace

std::filesystem::path store_move_record_path(const std::filesystem::path& file) {
    return beside_as(file, kRecordSuffix);
}

Status write_store_move_record(const StoreMove& move) {
    json::Value v = json::Value::object();
    v["file"] = move.file.filename().string();
    v["moved_to"] = move.moved_to.filename().string();
    const std::filesystem::path record = store_move_record_path(move.file);
    if (auto st = fs::write_atomic(record, json::write_compact(v) + "\n"); !st)
        return std::move(st).error().context(fmt::format("Could not record the move of {} aside to {} in {}",
                                                         move.file.string(), move.moved_to.string(),
                                                         record.string()));
    return {};
}

Status remove_store_move_record(const std::filesystem::path& file) {
    const std::filesystem::path record = store_move_record_path(file);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno(errno).context(fmt::format("Could not remove {}", record.string()));
    return {};
}

Result<std::optional<UnfinishedStoreMove>> unfinished_store_move(const std::filesystem::path& db_path) {
    const std::filesystem::path file = store_file(db_path);
    RecordRead recorded = read_record(file);
    if (recorded.copy) {
        UnfinishedStoreMove found{{file, *recorded.copy}, true, false, {}, std::nullopt};
        // The record is written before the first rename and the store's file
        // is the first to go (and, put back, the last to come back): while
        // it is at its name, nothing of the store is at the copy.
        if (name_taken(file)) return std::optional<UnfinishedStoreMove>(std::move(found));
        auto renames = logs_to_move(found.move);
        if (!renames) return std::move(renames).error();
        found.renames = std::move(*renames);
        // A record of a move of which nothing is left anywhere (its copy
        // removed since) is only removed.
        bool copy_there = false;
        for (const char* suffix : {"", "-wal", "-shm"})
            copy_there = copy_there || name_taken(beside_as(found.move.moved_to, suffix));
        found.moved = copy_there || !found.renames.empty();
        return std::optional<UnfinishedStoreMove>(std::move(found));
    }
    // A record that describes no move of this store is set aside; what the
    // files say is then all there is, as without a record.
    const std::optional<std::string> refused = std::move(recorded.refused);
    const auto nothing_moved = [&]() -> std::optional<UnfinishedStoreMove> {
        if (!refused) return std::nullopt;
        return UnfinishedStoreMove{{file, {}}, false, false, {}, refused};
    };
    // The store's file at its name: nothing of it was moved.
    if (name_taken(file)) return nothing_moved();
    std::vector<const char*> left;
    for (const char* suffix : kMovedLogs)
        if (name_taken(beside_as(file, suffix))) left.push_back(suffix);
    if (left.empty()) return nothing_moved();
    std::vector<std::filesystem::path> could_be;
    for (const DamagedCopy& copy : damaged_copies(file)) {
        if (!copy.has_file) continue;
        bool lacks_them = true;
        for (const char* suffix : left) lacks_them = lacks_them && !name_taken(beside_as(copy.path, suffix));
        if (lacks_them) could_be.push_back(copy.path);
    }
    // None, or two that could be the one: which is not told by their names,
    // whose times a clock set back reorders. Nothing is moved. Without a
    // record, the files are left as they are (an earlier version's layout);
    // beside a record that says no move, the start stops, as it must not
    // open a new store beside a log that is not its own.
    if (could_be.size() != 1) {
        if (!refused) return std::optional<UnfinishedStoreMove>();
        std::string logs;
        for (const char* suffix : left) logs += (logs.empty() ? "" : " and ") + beside_as(file, suffix).string();
        std::string copies;
        for (const auto& c : could_be) copies += (copies.empty() ? "" : ", ") + c.string();
        return Error(fmt::format(
            "The store's file {} is not at its name, but {} {} there, and the record of a move aside {} {}: which "
            "copy {} belongs to is not known ({}). Put {} beside the copy of the store {} belongs to, under its "
            "name with the same ending, or put the store's file back at {}; then remove {} and start again",
            file.string(), logs, left.size() == 1 ? "is" : "are", store_move_record_path(file).string(), *refused,
            left.size() == 1 ? "it" : "they",
            could_be.empty() ? std::string("no copy beside it lacks its own")
                             : fmt::format("each of {} could be the one", copies),
            left.size() == 1 ? "it" : "them", left.size() == 1 ? "it" : "they", file.string(),
            store_move_record_path(file).string()));
    }
    UnfinishedStoreMove found{{file, could_be.front()}, false, true, {}, refused};
    for (const char* suffix : left)
        found.renames.emplace_back(beside_as(file, suffix), beside_as(could_be.front(), suffix));
    return std::optional<UnfinishedStoreMove>(std::move(found));
}

Status set_aside_store_move_record(const std::filesystem::path& file, std::string_view why) {
    const std::filesystem::path record = store_move_record_path(file);
    for (int n = 1; n <= kSetAsideNames; ++n) {
        std::filesystem::path aside = record;
        aside += kSetAsideInfix;
        if (n > 1) aside += "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, record.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            (void)fs::sync_dir(folder_of(file));
            QX_WARN(log::kCollectorLogTarget,
                    fmt::format("The record of a move aside {} {}, and describes no move: it was set aside as {}, "
                                "and the store stays as its files are",
                                record.string(), why, aside.string()),
                    {"event", "collector.store_move_record_set_aside"}, {"path", record.string()},
                    {"set_aside", aside.string()});
            return {};
        }
        if (errno != EEXIST) break;
    }
    return Error::from_errno(errno).context(
        fmt::format("Could not set aside {}, a record of a move aside that {} and describes no move; remove it, "
                    "then start again",
                    record.string(), why));
}

Result<std::optional<StoreMove>> store_move_under_way(const std::filesystem::path& db_path) {
    auto found = unfinished_store_move(db_path);
    if (!found) return std::move(found).error();
    if (!*found || !(*found)->moved) return std::optional<StoreMove>();
    return std::optional<StoreMove>((*found)->move);
}

}  // namespace qx::collector
