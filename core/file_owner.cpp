#include "core/file_owner.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qx::fs {

namespace {

std::optional<std::string> system_user_name(uid_t uid) {
    struct passwd pw {}, *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(found->pw_name);
    return std::nullopt;
}

// The ranges of user ids inside this process's user namespace that map to
// users of the one above it ("inside outside count" a line), read once: a
// process does not change its namespace. The initial namespace maps all.
struct UidRanges {
    std::vector<std::pair<uint64_t, uint64_t>> inside;  // first, count
    bool identity = true;
};

const UidRanges& uid_ranges() {
    static const UidRanges ranges = [] {
        UidRanges r;
        std::ifstream in("/proc/self/uid_map");
        if (!in) return r;  // no /proc: taken as the initial namespace
        uint64_t first = 0, outside = 0, count = 0;
        while (in >> first >> outside >> count) r.inside.emplace_back(first, count);
        r.identity = r.inside.size() == 1 && r.inside[0].first == 0 && outside == 0 && count == 4294967295u;
        if (r.inside.empty()) r.identity = true;
        return r;
    }();
    return ranges;
}

}  // namespace

bool in_user_namespace() { return !uid_ranges().identity; }

bool user_mapped_here(uid_t uid) {
    const UidRanges& r = uid_ranges();
    if (r.identity) return true;
    for (const auto& [first, count] : r.inside)
        if (uid >= first && uid - first < count) return true;
    return false;
}

std::string user_name(uid_t uid) { return system_user_name(uid).value_or(fmt::format("user {}", uid)); }

std::string chown_user(uid_t uid) { return system_user_name(uid).value_or(std::to_string(uid)); }

std::string reading_denied_text(const std::filesystem::path& file, std::string unseen, std::string_view closed) {
    const std::string reading = fmt::format("reading {}", file.string());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return unseen;
    const std::string owner = user_name(st.st_uid);
    if (st.st_uid == ::geteuid())
        return fmt::format("permission denied {} - it is mode {:04o}, which keeps out even its owner ({}): {}",
                           reading, st.st_mode & 07777, owner, closed);
    return fmt::format("permission denied {} - it belongs to {} (mode {:04o}), not to {}. Re-run with sudo{}.", reading,
                       owner, st.st_mode & 07777, user_name(::geteuid()),
                       st.st_uid == 0 || !user_mapped_here(st.st_uid) ? "" : fmt::format(" (or as {})", owner));
}

}  // namespace qx::fs
