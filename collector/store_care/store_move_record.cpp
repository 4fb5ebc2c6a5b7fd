#include "collector/store_care/store_move_record.hpp"

#include <cerrno>
#include <unistd.h>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "collector/store_care/damaged_copies.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/staged_file.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr const char* kRecordSuffix = "-move";
// A record holds two names; anything larger is none of the daemon's.
constexpr size_t kRecordMaxBytes = 16 * 1024;
// What a move takes after the store's file, in its order.
constexpr const char* kMovedLogs[] = {"-wal", "-shm"};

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

// The copy the record beside `file` names; nothing when there is no record.
Result<std::optional<std::filesystem::path>> read_record(const std::filesystem::path& file) {
    const std::filesystem::path record = store_move_record_path(file);
    auto text = fs::read_beneath(folder_of(file), record.filename(), kRecordMaxBytes);
    if (!text && text.error().kind() == ErrorKind::NotFound) return std::optional<std::filesystem::path>();
    const auto refused = [&](const std::string& what) {
        return Error(fmt::format("The record of a move aside of the damaged store {} at {} {}. Remove it if no "
                                 "move is under way (the store's file at its name), or finish the move by hand: "
                                 "the store's file, -wal and -shm under the copy's name",
                                 file.string(), record.string(), what));
    };
    if (!text) return refused("could not be read: " + text.error().compact());
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return refused("is not the daemon's");
    const json::Value* from = json::find(*parsed, "file");
    const json::Value* to = json::find(*parsed, "moved_to");
    if (!from || !to || !from->is_string() || !to->is_string()) return refused("is not the daemon's");
    if (from->get<std::string>() != file.filename().string())
        return refused("names another store, " + text::shown_visibly(from->get<std::string>()));
    const std::string copy = to->get<std::string>();
    if (copy.find('/') != std::string::npos || !is_damaged_copy_name(file, copy))
        return refused("names no copy of it: " + text::shown_visibly(copy));
    return std::optional<std::filesystem::path>(file.parent_path() / copy);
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
    auto recorded = read_record(file);
    if (!recorded) return std::move(recorded).error();
    if (*recorded) {
        UnfinishedStoreMove found{{file, **recorded}, true, false, {}};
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
    // No record: an earlier version's move, whose layout alone tells.
    if (name_taken(file)) return std::optional<UnfinishedStoreMove>();
    std::vector<const char*> left;
    for (const char* suffix : kMovedLogs)
        if (name_taken(beside_as(file, suffix))) left.push_back(suffix);
    if (left.empty()) return std::optional<UnfinishedStoreMove>();
    std::optional<std::filesystem::path> target;
    for (const DamagedCopy& copy : damaged_copies(file)) {
        if (!copy.has_file) continue;
        bool lacks_them = true;
        for (const char* suffix : left) lacks_them = lacks_them && !name_taken(beside_as(copy.path, suffix));
        if (!lacks_them) continue;
        // Two that could be the one: which is not told by their names, whose
        // times a clock set back reorders. Nothing is moved.
        if (target) return std::optional<UnfinishedStoreMove>();
        target = copy.path;
    }
    if (!target) return std::optional<UnfinishedStoreMove>();
    UnfinishedStoreMove found{{file, *target}, false, true, {}};
    for (const char* suffix : left) found.renames.emplace_back(beside_as(file, suffix), beside_as(*target, suffix));
    return std::optional<UnfinishedStoreMove>(std::move(found));
}

Result<std::optional<StoreMove>> store_move_under_way(const std::filesystem::path& db_path) {
    auto found = unfinished_store_move(db_path);
    if (!found) return std::move(found).error();
    if (!*found || !(*found)->moved) return std::optional<StoreMove>();
    return std::optional<StoreMove>((*found)->move);
}

}  // namespace qx::collector
