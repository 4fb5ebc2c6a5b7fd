/*
 * Names the copies a damaged store is moved aside to, and finds them again in its folder.
 * damaged_store_path writes the file's name, the damaged infix, the number, a dash and a UTC
 * stamp. parse_copy_name reads that form and also the older forms "<stamp>" and "<stamp>-<k>",
 * checking the stamp strictly through stamp_ms. damaged_copies lists the folder and gathers each
 * copy's file, -wal and -shm under one name. It sorts unnumbered copies first, by time, and
 * numbered ones after, by number. next_copy_number and is_damaged_copy_name read the same names.
 */
#include "collector/store_care/damaged_copies.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "collector/data_dir/data_files.hpp"
#include "core/fs.hpp"

namespace qx::collector {

namespace {

using data_name::kDamagedInfix;
// 20261216T093512Z
constexpr size_t kStampLength = 16;

// The digits of `s` as a number; none unless every character is an ASCII digit.
std::optional<int> stamp_digits(std::string_view s) {
    // Callers pass only two or four characters, so n stays far inside int; "07" gives 7.
    int n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The UTC time of a stamp exactly as damaged_store_path writes it
// (20261216T093512Z), in ms: digits where it writes digits, nothing
// skipped (strptime would pass white space), each field in its range.
std::optional<int64_t> stamp_ms(std::string_view stamp) {
    // Positions 8 and 15 hold the T and Z of the %Y%m%dT%H%M%SZ form. Any other length, including
    // a stamp with a suffix, fails here.
    if (stamp.size() != kStampLength || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
    const auto year = stamp_digits(stamp.substr(0, 4)), month = stamp_digits(stamp.substr(4, 2)),
               day = stamp_digits(stamp.substr(6, 2)), hour = stamp_digits(stamp.substr(9, 2)),
               minute = stamp_digits(stamp.substr(11, 2)), second = stamp_digits(stamp.substr(13, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // A second of 60 is let through as a leap second; timegm carries it into the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    // timegm reads the fields as UTC, where mktime would apply the local zone; the seconds are
    // then scaled to ms.
    return static_cast<int64_t>(::timegm(&utc)) * 1000;
}

// A copy's name after "<file>.damaged-": its time, its number (0 in a name
// without one) and, in a name without one, its order among those of one
// second (none before 2).
struct CopyName {
    int64_t moved_at_ms = 0;
    uint64_t number = 0;
    // 1 stands for the first copy of a second, the one with no "-k" suffix, so "-2" sorts after
    // it.
    int in_second = 1;
};

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::optional<CopyName> parse_copy_name(std::string_view rest) {
    // "<UTC time>" or "<UTC time>-<2..99999>", as earlier versions named them.
    if (const auto at = stamp_ms(rest.substr(0, std::min(rest.size(), kStampLength)))) {
        if (rest.size() == kStampLength) return CopyName{*at, 0, 1};
        const std::string_view in_second = rest.substr(kStampLength);
        // The suffix is a dash and one to four digits: "-2" gives in_second 2.
        if (in_second.size() < 2 || in_second.size() > 5 || in_second[0] != '-' || !all_digits(in_second.substr(1)))
            return std::nullopt;
        return CopyName{*at, 0, std::stoi(std::string(in_second.substr(1)))};
    }
    // "<number>-<UTC time>"; the number has no leading zero and fits in 64 bits.
    const size_t dash = rest.find('-');
    // At most 19 digits keep the number within uint64_t, so stoull cannot go out of range.
    if (dash == std::string_view::npos || dash > 19) return std::nullopt;
    const std::string_view number = rest.substr(0, dash);
    if (!all_digits(number) || number[0] == '0') return std::nullopt;
    // The rest after the dash must be exactly one stamp; any suffix fails stamp_ms.
    const auto at = stamp_ms(rest.substr(dash + 1));
    if (!at) return std::nullopt;
    return CopyName{*at, std::stoull(std::string(number)), 1};
}

}  // namespace

std::filesystem::path store_file(const std::filesystem::path& db_path) {
    const fs::LinkEnd end = fs::follow_links(db_path);
    // A path with no links, or whose links loop, stays as given; otherwise the end the links lead
    // to is used.
    return end.links > 0 && !end.loop ? end.at : db_path;
}

std::filesystem::path damaged_store_path(const std::filesystem::path& file, uint64_t number, int64_t now_ms) {
    const std::time_t secs = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc{};
    char stamp[32] = "unknown-time";
    // If gmtime_r fails, the placeholder text stays where the stamp would be.
    if (::gmtime_r(&secs, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path out = file;
    out += kDamagedInfix;
    out += std::to_string(number);
    out += '-';
    out += stamp;
    return out;
}

std::vector<DamagedCopy> damaged_copies(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + std::string(kDamagedInfix);
    struct Found {
        DamagedCopy copy;
        int in_second = 1;
    };
    std::map<std::string, Found> by_name;
    std::error_code ec;
    // A bare file name has an empty parent, so the current folder is listed.
    const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
    // An error ends the listing quietly, leaving what was found so far, or nothing.
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        bool companion = false;
        // A copy's -wal or -shm is cut back to the copy's own name, so its three files share one
        // entry in by_name.
        for (std::string_view suffix : {"-wal", "-shm"})
            if (name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
                companion = true;
                break;
            }
        const auto parsed = parse_copy_name(std::string_view(name).substr(prefix.size()));
        if (!parsed) continue;
        std::error_code type_ec;
        // symlink_status does not follow links, so only regular files count; links and folders
        // with a copy's name are skipped.
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        // The first of a copy's files creates the entry; the others set the same parsed fields
        // again and add their sizes.
        Found& f = by_name[name];
        f.copy.path = it->path().parent_path() / name;
        f.copy.moved_at_ms = parsed->moved_at_ms;
        f.copy.number = parsed->number;
        f.in_second = parsed->in_second;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        // A size that cannot be read adds nothing, so bytes may fall short instead of failing the
        // listing.
        if (!size_ec) f.copy.bytes += size;
        // Only the copy's own file sets has_file, so a copy with only a -wal stays listed with
        // has_file false.
        if (!companion) f.copy.has_file = true;
    }
    std::vector<Found> found;
    for (auto& [name, f] : by_name) found.push_back(std::move(f));
    // By number; those without one (0) first, by their time.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.copy.number != b.copy.number) return a.copy.number < b.copy.number;
        return a.copy.moved_at_ms != b.copy.moved_at_ms ? a.copy.moved_at_ms < b.copy.moved_at_ms
                                                        : a.in_second < b.in_second;
    });
    std::vector<DamagedCopy> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.copy));
    return out;
}

uint64_t next_copy_number(const std::vector<DamagedCopy>& copies) {
    // An empty list gives 1, and unnumbered copies count as 0: numbers 0, 0 and 4 give 5.
    uint64_t highest = 0;
    for (const DamagedCopy& c : copies) highest = std::max(highest, c.number);
    return highest + 1;
}

bool is_damaged_copy_name(const std::filesystem::path& file, std::string_view name) {
    const std::string prefix = file.filename().string() + std::string(kDamagedInfix);
    // A -wal or -shm name fails the parse, because its suffix leaves either the stamp or the "-k"
    // part unreadable.
    return name.starts_with(prefix) && parse_copy_name(name.substr(prefix.size())).has_value();
}

}  // namespace qx::collector
