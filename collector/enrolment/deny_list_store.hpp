// The collector's cumulative deny list on disk, and the in-memory copy a
// stream session hands to its server-certificate verifier.
//
// Two files in the certificate directory (`certs` under the data directory):
//   deny-list.json    the CumulativeDenyList as indented JSON
//   deny-list-floor   the version floor alone, decimal digits, no line end
// The floor is kept twice so that it survives the loss of deny-list.json;
// the loader takes the larger of the two.
//
// Thread contract: load_deny_list and persist_deny_list are plain file
// operations on the calling thread; their callers never overlap (enrolment
// runs before the stream opens, the stream handles one command at a time),
// so no file lock is taken. SharedDenyList is safe from any number of
// threads: readers take the shared side of its lock, and nothing replaces
// its contents once it is made.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "collector/data_dir/data_files.hpp"
#include "core/error.hpp"
#include "core/keys/deny_list.hpp"
#include "core/sync.hpp"

namespace qx::collector {

inline constexpr std::string_view kDenyListFile = data_name::kDenyList;
inline constexpr std::string_view kDenyListFloorFile = data_name::kDenyListFloor;
// The most that is read of each; a larger file is unreadable.
inline constexpr size_t kDenyListMaxBytes = 4 * 1024 * 1024;
inline constexpr size_t kDenyListFloorMaxBytes = 4 * 1024;

// The stored list of `dir`. Never fails: an absent file gives the empty
// list silently; an unreadable or corrupt one gives the empty list and a
// warning (target qx_collector::verifier). The floor is the larger of the
// file's and the sidecar's.
CumulativeDenyList load_deny_list(const std::filesystem::path& dir);

// Stores `list` in `dir`: deny-list.json, then the floor sidecar, each
// through its fixed staged name "{name}.tmp" (opened without following a
// link, flushed to disk) and a rename. Errors: "write {tmp}: {cause}", "rename deny-list
// into place: {cause}". A failure of the sidecar alone is logged and still
// counts as success.
Status persist_deny_list(const std::filesystem::path& dir, const CumulativeDenyList& list);

// The floor sidecar's value from its text: white space trimmed, one
// optional "+", then decimal digits within 64 bits; anything else is 0.
uint64_t parse_deny_list_floor(std::string_view text);

// One loaded list, shared by a stream session and its verifier.
class SharedDenyList {
public:
    explicit SharedDenyList(CumulativeDenyList list) : list_(std::move(list)) {}

    // A fresh copy of the list stored in `dir` (load_deny_list).
    static std::shared_ptr<SharedDenyList> load(const std::filesystem::path& dir) {
        return std::make_shared<SharedDenyList>(load_deny_list(dir));
    }

    // Whether the certificate fingerprint is revoked: a binary search of the
    // sorted list. A fingerprint as computed (64 lower-case hex characters)
    // is looked up without a copy; any other text is normalised first.
    bool revokes(std::string_view fingerprint) const;

    // Calls f(const CumulativeDenyList&) under the shared lock.
    template <typename F>
    decltype(auto) read(F&& f) const {
        ReaderLock lock(mu_);
        return f(static_cast<const CumulativeDenyList&>(list_));
    }

private:
    mutable SharedMutex mu_;
    CumulativeDenyList list_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::collector
