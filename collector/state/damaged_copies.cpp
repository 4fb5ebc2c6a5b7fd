/*
 * Names the aside copies of a damaged store and finds them again. damaged_store_path appends the
 * infix and a UTC stamp to the second onto the store file's path. damaged_copies lists the file's
 * folder and takes each name with that prefix, stripping a -wal or -shm suffix so that a copy's
 * files share one key. It parses the stamp and an optional "-<n>" number and sums the sizes of
 * regular files per copy, then sorts the copies by stamp and, within one second, by number.
 * store_file follows symbolic links first, so these paths lie beside the real file.
 */
#include "collector/state/damaged_copies.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "collector/state/data_files.hpp"
#include "core/fs.hpp"

namespace qx::collector {

namespace {

using data_name::kDamagedInfix;
// 20261216T093512Z
constexpr size_t kStampLength = 16;

// The UTC time of a stamp as damaged_store_path writes it, in ms.
std::optional<int64_t> stamp_ms(std::string_view stamp) {
    // Exactly 16 characters, so a longer tail never reaches strptime.
    if (stamp.size() != kStampLength) return std::nullopt;
    std::tm utc{};
    const std::string text(stamp);
    const char* end = ::strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &utc);
    // strptime must consume the whole stamp, or the name is no copy.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, where mktime would take local time.
    return static_cast<int64_t>(::timegm(&utc)) * 1000;
}

// The order of a copy's number among those of one second: none before 2.
int copy_number(std::string_view rest) {
    // An unnumbered copy is the first of its second, and the digits come after the dash: "-3"
    // gives 3.
    if (rest.empty()) return 1;
    int n = 0;
    for (char c : rest.substr(1)) n = n * 10 + (c - '0');
    return n;
}

}  // namespace

std::filesystem::path store_file(const std::filesystem::path& db_path) {
    const fs::LinkEnd end = fs::follow_links(db_path);
    return end.links > 0 && !end.loop ? end.at : db_path;
}

std::filesystem::path damaged_store_path(const std::filesystem::path& file, int64_t now_ms) {
    const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    // When gmtime_r fails, the stamp stays "unknown-time".
    if (::gmtime_r(&secs, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path out = file;
    out += kDamagedInfix;
    out += stamp;
    return out;
}

std::vector<DamagedCopy> damaged_copies(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + std::string(kDamagedInfix);
    struct Found {
        DamagedCopy copy;
        int number = 1;
    };
    std::map<std::string, Found> by_name;
    std::error_code ec;
    // A bare file name lists the current folder.
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        bool companion = false;
        for (std::string_view suffix : {"-wal", "-shm"})
            if (name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
                companion = true;
                break;
            }
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        // The stamp is the first 16 characters after the prefix, and what follows must be empty or
        // a dash and 1 to 4 digits: "…Z-12" passes, while "…Z-" or "…Zx" is no copy.
        const auto at = stamp_ms(rest.substr(0, std::min(rest.size(), kStampLength)));
        const std::string_view number = rest.size() > kStampLength ? rest.substr(kStampLength) : "";
        const bool numbered = number.empty() || (number.size() > 1 && number.size() < 6 && number[0] == '-' &&
                                                 std::all_of(number.begin() + 1, number.end(), [](char c) {
                                                     return std::isdigit(static_cast<unsigned char>(c));
                                                 }));
        if (!at || !numbered) continue;
        std::error_code type_ec;
        // symlink_status keeps a symbolic link or a directory with a copy's name out of the list.
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        // The key is the name without -wal or -shm, so a copy's files add up under one entry.
        Found& f = by_name[name];
        f.copy.path = it->path().parent_path() / name;
        f.copy.moved_at_ms = *at;
        f.number = copy_number(number);
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        // A file whose size cannot be read adds nothing to bytes.
        if (!size_ec) f.copy.bytes += size;
        // Only the copy's own file sets has_file; a copy found only through its -wal or -shm keeps
        // it false.
        if (!companion) f.copy.has_file = true;
    }
    std::vector<Found> found;
    for (auto& [name, f] : by_name) found.push_back(std::move(f));
    // The map's name order is not time order ("-10" sorts before "-2"), so copies are sorted by
    // stamp, then by number, with the unnumbered copy counting as 1.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.copy.moved_at_ms != b.copy.moved_at_ms ? a.copy.moved_at_ms < b.copy.moved_at_ms
                                                        : a.number < b.number;
    });
    std::vector<DamagedCopy> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.copy));
    return out;
}

}  // namespace qx::collector
