/*
 * Loads and stores the collector's cumulative deny list as two files, and answers revocation
 * lookups from a shared in-memory copy. load_deny_list never fails: each read problem becomes a
 * warning and an empty list, and its floor is raised to the sidecar's value. persist_deny_list
 * writes both files through write_through_tmp, and only a failure of the main file is returned.
 * SharedDenyList holds one loaded list behind a shared mutex and searches it by binary search.
 */
#include "collector/enrolment/deny_list_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log/log_targets.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/staged_file.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

constexpr const char* kUnreadable =
    "deny-list.json is present but UNREADABLE — defaulting to an empty set and re-fetching over the next "
    "reconnect / enrolment self-heal. Investigate: a revoked intermediate is transiently un-cached until the "
    "refresh.";
constexpr const char* kCorrupt =
    "deny-list.json is present but CORRUPT — defaulting to an empty set and re-fetching over the next "
    "reconnect / enrolment self-heal. Investigate: a revoked intermediate is transiently un-cached until the "
    "refresh.";

// Which step of a staged write failed, and how.
struct StagedWriteError {
    // True when the data was written and flushed but the rename onto the target failed;
    // persist_deny_list words its error by this flag.
    bool renaming = false;
    Error error;
};

// Writes `bytes` to the fixed staged name of `target` (created or
// truncated, never through a symbolic link, default mode), flushes it to
// disk and renames it onto `target`. A file left empty by a power cut would
// read as no list at all, so the data must be on disk before the name
// points at it.
bool write_through_tmp(const path& target, std::string_view bytes, StagedWriteError& failure) {
    auto staged = fs::StagedFile::create(target, {.mode = 0666, .apply_umask = true, .fixed_name = true});
    Status st;
    // Each later step runs only while st holds no error, so a failed create never dereferences
    // staged and the first error is the one reported.
    if (!staged) st = std::move(staged).error();
    if (st) st = staged->write(bytes);
    if (st) st = staged->finish();
    if (!st) {
        failure = {false, std::move(st).error()};
        return false;
    }
    // The rename happens only after finish has flushed the data, so the name never points at an
    // unwritten file.
    if (auto placed = staged->commit(); !placed) {
        failure = {true, std::move(placed).error()};
        return false;
    }
    return true;
}

}  // namespace

uint64_t parse_deny_list_floor(std::string_view text) {
    if (!text::valid_utf8(text)) return 0;
    // Example: " 42\n" trims to "42" and gives 42. "4x", an empty text or a value past 64 bits
    // gives 0, the same as having no sidecar.
    return text::parse_u64(text::trim(text)).value_or(0);
}

CumulativeDenyList load_deny_list(const path& dir) {
    const path file = dir / kDenyListFile;
    CumulativeDenyList list;
    // Never through a link at its name, as every file of the identity.
    auto text = fs::read_beneath(dir, kDenyListFile, kDenyListMaxBytes);
    if (!text) {
        // A missing file is the normal state before any list has arrived, so only other errors
        // warn.
        if (text.error().kind() != ErrorKind::NotFound)
            QX_WARN(log::kVerifierLogTarget, kUnreadable, {"error", text.error().compact()}, {"path", file.string()});
    } else if (!text::valid_utf8(*text)) {
        QX_WARN(log::kVerifierLogTarget, kUnreadable, {"error", "stream did not contain valid UTF-8"},
                {"path", file.string()});
    } else if (auto parsed = parse_cumulative_deny_list(*text); !parsed) {
        QX_WARN(log::kVerifierLogTarget, kCorrupt, {"error", parsed.error().compact()}, {"path", file.string()});
    } else {
        list = std::move(*parsed);
    }
    uint64_t sidecar = 0;
    if (auto floor_text = fs::read_beneath(dir, kDenyListFloorFile, kDenyListFloorMaxBytes))
        sidecar = parse_deny_list_floor(*floor_text);
    else if (floor_text.error().kind() != ErrorKind::NotFound)
        QX_WARN(log::kVerifierLogTarget, kUnreadable, {"error", floor_text.error().compact()},
                {"path", (dir / kDenyListFloorFile).string()});
    // Example: if deny-list.json is lost (floor 0) and the sidecar holds 7, the result is 7, so a
    // replayed list below 7 is still refused.
    list.floor = std::max(list.floor, sidecar);
    return list;
}

Status persist_deny_list(const path& dir, const CumulativeDenyList& list) {
    const std::string json = serialize_cumulative_deny_list(list);
    const path tmp = dir / fs::fixed_staged_name(kDenyListFile);
    StagedWriteError failure;
    // When deny-list.json cannot be placed, the sidecar is not written at all. The error names
    // either the staged file or the rename.
    if (!write_through_tmp(dir / kDenyListFile, json, failure)) {
        if (failure.renaming) return make_error("rename deny-list into place: {}", failure.error.compact());
        return make_error("write {}: {}", tmp.string(), failure.error.compact());
    }
    const path floor_tmp = dir / fs::fixed_staged_name(kDenyListFloorFile);
    // The sidecar backs up the floor already held in deny-list.json, so its failure is only
    // logged.
    if (!write_through_tmp(dir / kDenyListFloorFile, fmt::format("{}", list.floor), failure)) {
        const std::string error = failure.renaming ? fmt::format("rename {}: {}", floor_tmp.string(),
                                                                 failure.error.compact())
                                                   : fmt::format("write {}: {}", floor_tmp.string(),
                                                                 failure.error.compact());
        QX_WARN(log::kVerifierLogTarget, "failed to persist the deny-list version floor sidecar", {"error", error});
    }
    return {};
}

bool SharedDenyList::revokes(std::string_view fingerprint) const {
    // Only the characters are checked, not the length. Any text made of 0-9 and a-f, empty
    // included, is searched as given.
    const bool canonical = std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    ReaderLock lock(mu_);
    const auto& l = list_.revoked_fingerprints;
    // The binary search relies on revoked_fingerprints being sorted. std::less<> compares the view
    // with the stored strings without building a string.
    if (canonical) return std::binary_search(l.begin(), l.end(), fingerprint, std::less<>());
    return std::binary_search(l.begin(), l.end(), normalize_fingerprint(fingerprint), std::less<>());
}

}  // namespace qx::collector
