/*
 * Builds the collector's Config from a TOML file and the QX_ environment variables, and writes the
 * warnings and errors about them. load_config picks a file (choose_file), reads and parses it
 * (read_config_file, parse_config), and over_file lays the environment over the result: it lists
 * unknown variables and bad yes/no values, reports which variables override keys the file set,
 * turns unknown keys into warnings with a suggestion from nearest_known_name, then applies the
 * variables (apply_env) and points a default db_path into the data directory. A parse failure is
 * reworded when the failing line shows a decimal comma or unquoted text. Separate checks vet the
 * data-directory setting and the source names that QX_SOURCES or the file's sources select.
 */
#include "collector/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/file_owner.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/switch_setting.hpp"
#include "core/text.hpp"
#include "source/source_names.hpp"

// The process's environment block; load_config_over and load_config take each entry's name from
// it, up to the first '='.
extern char** environ;

namespace qx::collector {

namespace {

// over_file treats a db_path equal to this exact text as one that follows the data directory,
// whether it was left unset or written so in the file.
constexpr std::string_view kDefaultDbPath = "./data/collector.db";

// Which file to read: the one the command line named, else the first
// search path that exists. A search path that is not absolute here (the
// Windows one, on Linux a plain file name) is skipped: it would name a file
// in whatever folder the command runs from, which anyone may have written.
std::optional<std::string> choose_file(const std::optional<std::string>& named_path,
                                       std::span<const std::filesystem::path> search_paths) {
    // A named path is returned without checking that it exists, so a missing named file fails
    // later in read_config_file instead of falling back to a search path.
    if (named_path) return named_path;
    for (const auto& p : search_paths) {
        if (!p.is_absolute()) continue;
        std::error_code ec;
        // An error from exists, such as a folder closed to this user, counts as absent and the
        // search goes on to the next path.
        if (std::filesystem::exists(p, ec)) return p.string();
    }
    return std::nullopt;
}

// The file's keys, as Config names them.
constexpr std::array<std::string_view, 16> kConfigKeys = {
    "poll_interval_secs", "db_path",        "data_dir",      "local_status",    "site_name",     "location_source",
    "sources",            "location_lat",   "location_lon",  "location_host",   "location_port", "location_device",
    "location_baud",      "location_lock",  "setup_page",    "starlink_addr",
};

// Every QX_ variable the program reads, wherever it reads it, in name
// order. One that is set and not here is a typo, warned about at start.
constexpr auto kEnvironmentVariables = std::to_array<std::string_view>({
    "QX_COARSE_RETENTION_DAYS",
    "QX_CONNECTION_ASN_INTERVAL_SECS",
    "QX_CONNECTION_ASN_MODE",
    "QX_CONNECTION_ASN_URLS",
    "QX_CONNECTION_IP_URLS",
    "QX_CONNECTION_PRIMARY_ASN",
    "QX_CONNECTION_TARGETS",
    "QX_CONNECTION_UPLINK_INTERFACE",
    "QX_DATA_DIR",
    "QX_DEK_KEYSTORE",
    "QX_DEVICE_NAME",
    "QX_FINE_RETENTION_DAYS",
    "QX_HEARTBEAT_SECS",
    // The older names of the QX_CONNECTION_ settings.
    "QX_LINK_ASN_INTERVAL_SECS",
    "QX_LINK_ASN_MODE",
    "QX_LINK_ASN_URLS",
    "QX_LINK_IP_URLS",
    "QX_LINK_PRIMARY_ASN",
    "QX_LINK_TARGETS",
    "QX_LINK_UPLINK_INTERFACE",
    "QX_LIVE_POLL_MS",
    // The older name of QX_RAW_RETENTION_DAYS.
    "QX_LOCAL_RETENTION_DAYS",
    "QX_LOCAL_STATUS",
    "QX_LOCATION_BAUD",
    "QX_LOCATION_DEVICE",
    "QX_LOCATION_HOST",
    "QX_LOCATION_LAT",
    "QX_LOCATION_LOCK",
    "QX_LOCATION_LON",
    "QX_LOCATION_PORT",
    "QX_LOCATION_SOURCE",
    "QX_LOG",
    "QX_LOG_DIR",
    "QX_LOG_FORMAT",
    "QX_PING_LOCK",
    "QX_PING_ROUTER",
    "QX_PING_TARGETS",
    "QX_POLL_INTERVAL",
    "QX_RAW_RETENTION_DAYS",
    "QX_REENROL",
    "QX_ROUTER_ADDR",
    "QX_SERVER",
    "QX_SETUP_PAGE",
    "QX_SITE_NAME",
    "QX_SOURCES",
    "QX_STARLINK_ADDR",
    "QX_STARLINK_BIND_INTERFACE",
    "QX_STREAM_GZIP",
    "QX_STREAM_URL",
    "QX_SUMMARY_INTERVAL",
    "QX_TOKEN",
    "QX_UPDATE_APPLY_CMD",
    "QX_UPDATE_MANIFEST_URL",
    // Set by the daemon for the update command it runs, which may start the
    // next daemon with it.
    "QX_UPDATE_VERSION",
});
// unknown_variable_names looks names up with binary_search, which needs this order; a name
// inserted out of order stops the build here.
static_assert(std::ranges::is_sorted(kEnvironmentVariables), "looked up by binary search");

// A table's keys in file order: those Config does not name, or all.
std::vector<std::string> keys_in_file_order(const toml::table& root, bool known_too) {
    // Each key is paired with where it begins in the text and sorted by line, then column, so the
    // result follows the file whatever order the table yields them in; with known_too false, names
    // in kConfigKeys are dropped.
    std::vector<std::pair<toml::source_position, std::string>> found;
    for (const auto& [key, node] : root) {
        if (!known_too && std::find(kConfigKeys.begin(), kConfigKeys.end(), key.str()) != kConfigKeys.end()) continue;
        found.emplace_back(key.source().begin, std::string(key.str()));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first.line, a.first.column) < std::pair(b.first.line, b.first.column);
    });
    std::vector<std::string> keys;
    keys.reserve(found.size());
    for (auto& f : found) keys.push_back(std::move(f.second));
    return keys;
}

// Letter case, and "-" or a blank against "_", do not tell keys apart for a
// suggestion.
char key_fold(char c) {
    // Only ASCII capitals are lowered, so "Site-Name" and "site_name" fold to the same characters
    // and are 0 edits apart.
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c == '-' || c == ' ' ? '_' : c;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) between
// the folded keys.
size_t key_distance(std::string_view a, std::string_view b) {
    // Three rows of the optimal string alignment table: prev is row i-1, row is row i, and before
    // is row i-2, which a swap of neighbours needs. Worked: "stie_name" against "site_name" costs
    // 1 through the swap of "t" and "i", where plain edits would cost 2.
    std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = key_fold(a[i - 1]) == key_fold(b[j - 1]);
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && key_fold(a[i - 1]) == key_fold(b[j - 2]) &&
                key_fold(a[i - 2]) == key_fold(b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // After both swaps prev holds the row just filled and before the one above it, while row
        // takes the oldest storage as scratch for the next pass.
        std::swap(before, prev);
        std::swap(prev, row);
    }
    // prev ends as the last row, so its final cell is the distance; with a empty the loop never
    // runs and the result is b's length.
    return prev[b.size()];
}

// Whether `part` is the start or the end of `key`, meeting the rest at a "_".
bool key_affix(std::string_view part, std::string_view key) {
    // Example: "poll_interval" is the start of "poll_interval_secs" and is followed there by "_",
    // so true; a part as long as the key or longer never counts, nor does a match not meeting a
    // "_".
    if (part.empty() || part.size() >= key.size()) return false;
    auto same = [](std::string_view x, std::string_view y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](char p, char q) { return key_fold(p) == key_fold(q); });
    };
    const size_t rest = key.size() - part.size();
    return (same(part, key.substr(0, part.size())) && key[part.size()] == '_') ||
           (same(part, key.substr(rest)) && key[rest - 1] == '_');
}

// A key as TOML writes it: bare when it can be, else a quoted string.
std::string toml_key_text(std::string_view key) {
    // Only ASCII letters, digits, "_" and "-" make a bare key; an empty key or any other byte
    // takes the quoted form with the escapes below.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    std::string out = "\"";
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const auto u = static_cast<unsigned char>(c);
        // A key read from the file is valid UTF-8: C2 80..C2 9F is a C1
        // control character, escaped as C0 ones are.
        const bool c1 = u == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) < 0xA0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{:04X}", u);
        } else if (c1) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(key[++i]));
        } else if (const unsigned cp = u == 0xE2 && i + 2 < key.size()
                                           ? 0x2000u | ((static_cast<unsigned char>(key[i + 1]) & 0x3Fu) << 6) |
                                                 (static_cast<unsigned char>(key[i + 2]) & 0x3Fu)
                                           : 0;
                   (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
            // A line's end to some readers, or text reordered on screen.
            out += fmt::format("\\u{:04X}", cp);
            // The character's code point is rebuilt from its three bytes: E2 80 A8 gives 0x2000 |
            // (0x00 << 6) | 0x28 = 0x2028. Together with the loop's own ++i this step passes all
            // three bytes.
            i += 2;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Words for a node's kind in error messages; any kind not listed reads "nothing".
const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "nothing";
    }
}

// E.g. site_name = 5 gives "`site_name`: expected a string, found an integer".
Error wrong_value(std::string_view key, std::string_view expected, const toml::node& n) {
    return make_error("`{}`: expected {}, found {}", key, expected, type_name(n));
}

// Readers of one key each: absent keys leave the field untouched; a value
// of the wrong kind or out of range is an error.
// `Text` is std::string or std::optional<std::string>.
template <typename Text>
Status read_text(const toml::table& t, std::string_view key, Text& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* s = n->as_string();
    if (!s) return wrong_value(key, "a string", *n);
    out = s->get();
    return {};
}

template <typename T>
Status read_unsigned(const toml::table& t, std::string_view key, T& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* i = n->as_integer();
    // Every integer TOML holds is below 2^63: the widest keys take any that is not negative.
    const std::string expected =
        std::numeric_limits<T>::max() >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
            ? "a whole number, 0 or more"
            : fmt::format("a whole number from 0 to {}", std::numeric_limits<T>::max());
    if (!i) return wrong_value(key, expected, *n);
    int64_t v = i->get();
    // The range check follows the kind check: for a uint16_t field, 70000 fails with "expected a
    // whole number from 0 to 65535, found 70000"; -1 fails for every width, including the widest,
    // whose text says "0 or more".
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
        return make_error("`{}`: expected {}, found {}", key, expected, v);
    out = static_cast<T>(v);
    return {};
}

template <typename T>
Status read_unsigned(const toml::table& t, std::string_view key, std::optional<T>& out) {
    T v{};
    // The key is tested first so an absent key leaves the optional empty rather than set to T's
    // zero; out is written only once the value has passed every check.
    if (!t.contains(key)) return {};
    QX_TRY(read_unsigned(t, key, v));
    out = v;
    return {};
}

// A float; an integer is taken as the same number.
Status read_float(const toml::table& t, std::string_view key, std::optional<double>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    // location_lat = 51 is taken as 51.0; a string such as "51.4" is not converted and gives the
    // wrong-value error.
    if (const auto* f = n->as_floating_point()) out = f->get();
    else if (const auto* i = n->as_integer()) out = static_cast<double>(i->get());
    else return wrong_value(key, "a number", *n);
    return {};
}

Status read_bool(const toml::table& t, std::string_view key, bool& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* b = n->as_boolean();
    if (!b) return wrong_value(key, "a boolean", *n);
    out = b->get();
    return {};
}

// One item of another kind fails the whole key, naming that item's kind, and out keeps what it
// held.
Status read_text_list(const toml::table& t, std::string_view key,
                      std::optional<std::vector<std::string>>& out) {
    const toml::node* n = t.get(key);
    if (!n) return {};
    const auto* a = n->as_array();
    if (!a) return wrong_value(key, "an array of strings", *n);
    std::vector<std::string> items;
    items.reserve(a->size());
    for (const toml::node& item : *a) {
        const auto* s = item.as_string();
        if (!s) return wrong_value(key, "an array of strings", item);
        items.push_back(s->get());
    }
    out = std::move(items);
    return {};
}

// The `key = value` line `line_number` of `text`, split; nothing when it is
// no such line (a table's name, a line of a longer value).
struct KeyLine {
    std::string_view line, key, value;
};
// line_number counts from 1, as the parser's positions do. A key holding a quote or "[" (a quoted
// key or a table line) is refused, as is an empty key or value; a text with fewer lines gives
// nothing.
std::optional<KeyLine> key_line(std::string_view text, size_t line_number) {
    std::string_view line = text;
    for (size_t n = 1; n < line_number; ++n) {
        const size_t end = line.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        line.remove_prefix(end + 1);
    }
    line = line.substr(0, line.find('\n'));
    // A file saved with CRLF line ends would otherwise keep the "\r" in the value and in the line
    // quoted back.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = text::trim(line.substr(0, eq));
    std::string_view value = text::trim(line.substr(eq + 1));
    if (key.empty() || key.find_first_of("\"'[") != std::string_view::npos || value.empty()) return std::nullopt;
    return KeyLine{text::trim(line), key, value};
}

// `value` without a comment after it.
std::string_view without_comment(std::string_view value) {
    // Only " #" with a blank before it counts as a comment, so "a#b" is kept whole.
    if (const size_t hash = value.find(" #"); hash != std::string_view::npos) return text::trim(value.substr(0, hash));
    return value;
}

// Whether `word` is bare text, where TOML wants a value: not what a string,
// array, inline table, number, date or word it knows starts with.
bool bare_text(std::string_view word) {
    // So "Test" and "/var/lib/qx" are bare text, while "-5", "\"x\"", "[a]", "true" and "nan" are
    // not.
    if (word.empty() || std::string_view("\"'[{+-.0123456789").find(word.front()) != std::string_view::npos)
        return false;
    for (std::string_view known : {"true", "false", "inf", "nan"})
        if (word == known) return false;
    return true;
}

// Only the double quote and the backslash are escaped; every other byte is copied as it is.
std::string double_quoted(std::string_view value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// A `key = value` line whose value is bare text (`data_dir = /var/lib/qx`,
// `site_name = Test site`), or an array of bare names on one line
// (`sources = [host, ping]`): the line as written and as it would be with
// the text in double quotes. Nothing when the value starts as a TOML value
// does, or an array holds no bare name.
std::optional<std::pair<std::string, std::string>> unquoted_text(std::string_view text, size_t line_number) {
    // Worked: "sources = [host, ping]" gives that line and "sources = [\"host\", \"ping\"]"; with
    // [host, "ping"] only host gains quotes and "ping" is kept as written.
    const auto kl = key_line(text, line_number);
    if (!kl) return std::nullopt;
    const std::string_view value = without_comment(kl->value);
    if (value.starts_with('[') && value.ends_with(']')) {
        std::string items;
        bool bare = false;
        std::string_view rest = value.substr(1, value.size() - 2);
        // Items are split at every comma, so a value with a nested array or inline table fails the
        // character check below and gives no suggestion.
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = text::trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (item.empty()) continue;
            // A name already quoted stays as it is.
            const bool quoted = item.size() >= 2 && item.front() == '"' && item.back() == '"' &&
                                item.substr(1, item.size() - 2).find_first_of("\"\\") == std::string_view::npos;
            // An item holding a quote, bracket or brace that is not a plain double-quoted name,
            // such as one in single quotes, ends the search with no suggestion.
            if (!quoted && item.find_first_of("\"'[]{}") != std::string_view::npos) return std::nullopt;
            // bare records whether any item needed quotes; an array of only numbers or quoted
            // names, such as [1, 2], gives nothing, since the quotes would not be its fault.
            bare = bare || bare_text(item);
            items += (items.empty() ? "" : ", ") + (bare_text(item) ? double_quoted(item) : std::string(item));
        }
        if (!bare) return std::nullopt;
        return std::pair(std::string(kl->line), fmt::format("{} = [{}]", kl->key, items));
    }
    if (!bare_text(kl->value)) return std::nullopt;
    // Example: "site_name = Test site # here" is suggested as site_name = "Test site", the comment
    // dropped from the rewritten line.
    return std::pair(std::string(kl->line), fmt::format("{} = {}", kl->key, double_quoted(value)));
}

// A `key = value` line whose value is a number written with a decimal
// comma (`location_lat = 51,4769`): the line as written.
std::optional<std::string> decimal_comma(std::string_view text, size_t line_number) {
    const auto kl = key_line(text, line_number);
    if (!kl) return std::nullopt;
    std::string_view value = without_comment(kl->value);
    // The sign is dropped first so "-0,5" qualifies; "1,2,3" does not, since "2,3" is not all
    // digits, nor does "51," with nothing after the comma.
    if (value.starts_with('+') || value.starts_with('-')) value.remove_prefix(1);
    const size_t comma = value.find(',');
    auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (comma == std::string_view::npos || !digits(value.substr(0, comma)) || !digits(value.substr(comma + 1)))
        return std::nullopt;
    return std::string(kl->line);
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The hints are tried on the line where the parser stopped, the decimal comma first, since
        // "51,4769" would also pass as bare text; the parser's own words and position are the
        // fallback.
        const auto& at = e.source().begin;
        if (auto line = decimal_comma(text, at.line))
            return make_error("line {}: {} — {}", at.line, text::shown_visibly(*line), kDecimalPointWords);
        if (auto quoted = unquoted_text(text, at.line))
            return make_error("line {}: {} — {} in double quotes: {}", at.line, text::shown_visibly(quoted->first),
                              quoted->second.ends_with(']') ? "names go" : "text goes",
                              text::shown_visibly(quoted->second));
        return make_error("{} at line {}, column {}", e.description(), at.line, at.column);
    }
    Config c;
    // Keys are read one by one and the first bad one returns its error, so a file with two faults
    // reports only the one read first here.
    QX_TRY(read_unsigned(root, "poll_interval_secs", c.poll_interval_secs));
    QX_TRY(read_text(root, "db_path", c.db_path));
    QX_TRY(read_text(root, "data_dir", c.data_dir));
    // Set when the file names the key at all, even when its value equals what Config already held.
    c.data_dir_from_file = root.contains("data_dir");
    QX_TRY(read_text(root, "local_status", c.local_status));
    QX_TRY(read_text(root, "site_name", c.site_name));
    QX_TRY(read_text(root, "location_source", c.location_source));
    QX_TRY(read_text_list(root, "sources", c.sources));
    QX_TRY(read_float(root, "location_lat", c.location_lat));
    QX_TRY(read_float(root, "location_lon", c.location_lon));
    QX_TRY(read_text(root, "location_host", c.location_host));
    QX_TRY(read_unsigned(root, "location_port", c.location_port));
    QX_TRY(read_text(root, "location_device", c.location_device));
    QX_TRY(read_unsigned(root, "location_baud", c.location_baud));
    QX_TRY(read_bool(root, "location_lock", c.location_lock));
    QX_TRY(read_text(root, "setup_page", c.setup_page));
    QX_TRY(read_text(root, "starlink_addr", c.starlink_addr));
    // Naming the key pins the interval, even when it repeats the default.
    c.poll_interval_pinned = root.contains("poll_interval_secs");
    // unknown_keys keeps the file's order so the warnings follow the file; file_keys follows
    // kConfigKeys and is what environment_overrides checks.
    c.unknown_keys = keys_in_file_order(root, false);
    for (std::string_view key : kConfigKeys)
        if (root.contains(key)) c.file_keys.emplace_back(key);
    // No table takes keys: those under one were most likely meant for the
    // root, written after a [table] line.
    for (const std::string& name : c.unknown_keys)
        if (const toml::table* table = root.get(name) ? root.get(name)->as_table() : nullptr)
            for (const std::string& key : keys_in_file_order(*table, true)) c.keys_in_tables.emplace_back(name, key);
    return c;
}

namespace {

// The name of `known` nearest to `name`, as nearest_config_key says.
std::optional<std::string_view> nearest_known_name(std::string_view name, std::span<const std::string_view> known) {
    // A slip in every third character at most; the start or the end of a
    // name ranks after every such slip.
    const size_t limit = std::max<size_t>(1, name.size() / 3);
    std::optional<std::string_view> best;
    // Scores: the edit distance when it is within limit, limit+1 when the name is a start or end
    // of the candidate, limit+2 otherwise; best_score starts above every score that can be
    // suggested.
    size_t best_score = limit + 2;
    bool tied = false;
    for (std::string_view candidate : known) {
        size_t score = key_distance(name, candidate);
        if (score > limit) score = key_affix(name, candidate) ? limit + 1 : limit + 2;
        if (score < best_score) {
            best = candidate, best_score = score, tied = false;
        } else if (score == best_score && score <= limit + 1) {
            tied = true;
        }
    }
    // A tie at the best score gives no suggestion, though a later lower score clears it. Example:
    // "site_nme" (8 characters, limit 2) is 1 edit from "site_name" and is suggested; a
    // 4-character name has limit 1.
    if (tied || best_score > limit + 1) return std::nullopt;
    return best;
}

// The names among `env_names` that start with "QX_" and are not known, in
// name order, each once.
std::vector<std::string> unknown_variable_names(std::span<const std::string> env_names) {
    std::vector<std::string> out;
    for (const std::string& name : env_names)
        // "qx_sources" too: a variable nothing reads, whatever its letter case.
        if (name.size() >= 3 && text::ascii_iequals(std::string_view(name).substr(0, 3), "QX_") &&
            !std::ranges::binary_search(kEnvironmentVariables, std::string_view(name)))
            out.push_back(name);
    // binary_search above is case-sensitive, so "qx_sources" is reported though "QX_SOURCES" is
    // known; sorting then unique leaves each name once.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

Status check_unexpanded_home(std::string_view setting, std::string_view path) {
    // Only a "~" at the very start counts; one later in the path passes this check.
    if (!path.starts_with('~')) return {};
    return make_error("{} is \"{}\", which begins with \"~\": the shell did not expand it (a shell expands ~ only at "
                      "the start of a word, not in quotes, after \"=\" or in a file), and taken as written it would "
                      "name a folder called \"~\". Write the full path (/home/<you>/…).",
                      setting, text::shown_visibly(path));
}

std::optional<std::string_view> nearest_config_key(std::string_view key) { return nearest_known_name(key, kConfigKeys); }

std::span<const std::string_view> known_environment_variables() { return kEnvironmentVariables; }

std::optional<std::string_view> nearest_environment_variable(std::string_view name) {
    return nearest_known_name(name, kEnvironmentVariables);
}

std::vector<std::string> unknown_setting_warnings(const Config& config) {
    // The lines come in this order: each unknown file key, each followed by any keys found inside
    // it as a table, then the unknown variables, then the yes/no warnings over_file stored. Keys
    // are printed as TOML writes them, so a control character shows as an escape.
    std::vector<std::string> out;
    const std::string file = config.config_path.value_or("the configuration file");
    for (const std::string& key : config.unknown_keys) {
        std::string w = fmt::format("Unknown key `{}` in {} — ignored", toml_key_text(key), file);
        if (auto near = nearest_config_key(key)) w += fmt::format("; did you mean `{}`?", *near);
        out.push_back(std::move(w));
        for (const auto& [table, inner] : config.keys_in_tables)
            if (table == key)
                out.push_back(fmt::format("Key `{}` in {} is in the table [{}], which takes none — ignored (keys after "
                                          "a [table] line belong to that table: move it above)",
                                          toml_key_text(inner), file, toml_key_text(table)));
    }
    for (const std::string& name : config.unknown_variables) {
        std::string w = fmt::format("Unknown variable `{}` in the environment — ignored", text::shown_visibly(name));
        if (auto near = nearest_environment_variable(name)) w += fmt::format("; did you mean `{}`?", *near);
        out.push_back(std::move(w));
    }
    out.insert(out.end(), config.switch_warnings.begin(), config.switch_warnings.end());
    return out;
}

namespace {

// The yes/no settings set to a value they do not take, each read as its
// reader reads it (the older name when the current one is unset).
std::vector<std::string> switch_warnings(const EnvLookup& lookup) {
    std::vector<std::string> out;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
        // An empty name, as an older_name may be, looks nothing up; a value that is not valid
        // UTF-8 counts as unset.
        if (name.empty()) return std::nullopt;
        auto v = lookup(std::string(name).c_str());
        if (v && !text::valid_utf8(*v)) v.reset();
        return v;
    };
    for (const SwitchSetting* s : switch_settings()) {
        std::string_view name = s->name;
        auto value = env(name);
        // The older name is read only when the current one gives no value, and any warning then
        // names the older variable the value came from.
        if (!value && (value = env(s->older_name))) name = s->older_name;
        if (!value) continue;
        if (auto w = switch_value_warning(*s, name, *value)) out.push_back(std::move(*w));
    }
    return out;
}

Result<Config> read_config_file(const std::string& path) {
    // A regular file of bounded size: a device would be read until memory
    // ran out, and a FIFO would hold start-up for ever.
    auto bytes = fs::read_regular_file(path, kMaxConfigBytes);
    // A denied read gets words on what to change while keeping EACCES in the error; every other
    // failure passes the reader's own error under the same context line.
    if (!bytes && bytes.error().code() == EACCES)
        return Error(fs::reading_denied_text(path,
                                             fmt::format("permission denied reading {} - a folder above it is closed "
                                                         "to this user",
                                                         path),
                                             "give it read permission for its owner, then run the command again"),
                     ErrorKind::Io, EACCES)
            .context(fmt::format("Failed to read config from {}", path));
    if (!bytes) return std::move(bytes).error().context(fmt::format("Failed to read config from {}", path));
    // Text that is not UTF-8 is refused before toml++ parses it, with the context line a read
    // failure carries.
    if (!text::valid_utf8(*bytes))
        return Error("stream did not contain valid UTF-8")
            .context(fmt::format("Failed to read config from {}", path));
    auto parsed = parse_config(*bytes);
    if (!parsed) return std::move(parsed).error().context(fmt::format("Failed to parse config from {}", path));
    // config_path is set only after a good parse, so a Config carries a path only when that file
    // was read and parsed.
    parsed->config_path = path;
    return parsed;
}

void apply_env(Config& c, std::vector<std::string>& warnings, const EnvLookup& lookup) {
    auto env = [&](const char* name) {
        auto v = lookup(name);
        // A variable that is not valid UTF-8 is treated as unset, so a file value under it stays.
        if (v && !text::valid_utf8(*v)) v.reset();
        return v;
    };
    auto replace = [&](const char* name, std::optional<std::string>& field) {
        if (auto v = env(name)) field = std::move(*v);
    };
    // A coordinate: the warning does not quote the value, which may still
    // be a position ("51,4769").
    auto coordinate_or_warn = [&](const char* name, std::optional<double>& field) {
        auto v = env(name);
        if (!v) return;
        // An unparseable value holding a comma gets the decimal-point advice and is shown; any
        // other bad value is not quoted. Either way the field keeps what the file or default gave.
        if (auto f = text::parse_f64(text::trim(*v))) field = *f;
        else if (v->find(',') != std::string::npos)
            warnings.push_back(
                fmt::format("Invalid {} '{}' — ignoring. {}", name, text::shown_visibly(*v), kDecimalPointWords));
        else warnings.push_back(fmt::format("Invalid {} — ignoring", name));
    };

    if (auto v = env("QX_DATA_DIR")) {
        c.data_dir = std::move(*v);
        c.data_dir_from_env = true;
    }
    if (auto v = env("QX_POLL_INTERVAL")) {
        // The variable pins the interval even when its value is refused: 0 or a non-number keeps
        // the interval the file or default gave, but pinned.
        c.poll_interval_pinned = true;
        auto secs = text::parse_u64(text::trim(*v));
        if (secs && *secs != 0) c.poll_interval_secs = *secs;
        else warnings.push_back(fmt::format("Invalid QX_POLL_INTERVAL '{}' — keeping the local interval pinned",
                                            text::shown_visibly(*v)));
    }
    replace("QX_LOCAL_STATUS", c.local_status);
    replace("QX_SITE_NAME", c.site_name);
    // A blank QX_STARLINK_ADDR is ignored instead of clearing the file's address;
    // environment_overrides skips it for the same reason.
    if (auto v = env("QX_STARLINK_ADDR"); v && !text::is_blank(*v)) c.starlink_addr = std::move(*v);
    replace("QX_LOCATION_SOURCE", c.location_source);
    coordinate_or_warn("QX_LOCATION_LAT", c.location_lat);
    coordinate_or_warn("QX_LOCATION_LON", c.location_lon);
    replace("QX_LOCATION_HOST", c.location_host);
    if (auto v = env("QX_LOCATION_PORT")) {
        if (auto port = text::parse_u16(text::trim(*v))) c.location_port = *port;
        else warnings.push_back(fmt::format("Invalid QX_LOCATION_PORT '{}' — ignoring", text::shown_visibly(*v)));
    }
    replace("QX_LOCATION_DEVICE", c.location_device);
    if (auto v = env("QX_LOCATION_BAUD")) {
        if (auto baud = text::parse_u32(text::trim(*v))) c.location_baud = *baud;
        else warnings.push_back(fmt::format("Invalid QX_LOCATION_BAUD '{}' — ignoring", text::shown_visibly(*v)));
    }
    if (auto v = env("QX_LOCATION_LOCK")) {
        // Only a value switch_meaning reads as 1 turns the lock on; any other value sets it off
        // instead of keeping the file's setting.
        c.location_lock = switch_meaning(kLocationLockSetting, v) == 1;
    }
}

}  // namespace

std::vector<std::string> environment_overrides(const Config& file_config, const EnvLookup& lookup) {
    struct Pair {
        const char* variable;
        std::string_view key;
        bool position;  // its value is never written into a log
    };
    static constexpr Pair kPairs[] = {
        {"QX_DATA_DIR", "data_dir", false},
        {"QX_POLL_INTERVAL", "poll_interval_secs", false},
        {"QX_SOURCES", "sources", false},
        {"QX_STARLINK_ADDR", "starlink_addr", false},
        {"QX_SETUP_PAGE", "setup_page", false},
        {"QX_LOCAL_STATUS", "local_status", false},
        {"QX_SITE_NAME", "site_name", false},
        {"QX_LOCATION_SOURCE", "location_source", false},
        {"QX_LOCATION_LAT", "location_lat", true},
        {"QX_LOCATION_LON", "location_lon", true},
        {"QX_LOCATION_HOST", "location_host", false},
        {"QX_LOCATION_PORT", "location_port", false},
        {"QX_LOCATION_DEVICE", "location_device", false},
        {"QX_LOCATION_BAUD", "location_baud", false},
        {"QX_LOCATION_LOCK", "location_lock", false},
    };
    std::vector<std::string> out;
    // With no file read there is no file value to override, so no line is made.
    if (!file_config.config_path) return out;
    for (const Pair& p : kPairs) {
        // Only keys the file itself set are reported; a variable over a default produces no line.
        if (std::ranges::find(file_config.file_keys, p.key) == file_config.file_keys.end()) continue;
        auto v = lookup(p.variable);
        if (!v || !text::valid_utf8(*v)) continue;
        // A blank dish address does not count (apply_env).
        if (p.key == "starlink_addr" && text::is_blank(*v)) continue;
        const std::string value = p.position ? std::string("(a position, not shown)")
                                             : fmt::format("\"{}\"", text::shown_visibly(*v));
        // E.g. QX_SITE_NAME set to North over a file with site_name gives: QX_SITE_NAME "North"
        // overrides site_name in the file's path.
        out.push_back(fmt::format("{} {} overrides {} in {}", p.variable, value, p.key,
                                  text::shown_visibly(*file_config.config_path)));
    }
    return out;
}

std::span<const std::filesystem::path> default_config_paths() {
    // choose_file takes the first that exists among those absolute where it runs; the Windows path
    // is not absolute on Linux and is never tried there.
    static const std::array<std::filesystem::path, 3> paths = {
        "/etc/quarvel-fleet/collector.toml",
        "/Library/Application Support/RoriridIruri/collector.toml",
        "C:\\ProgramData\\RoriridIruri\\collector.toml",
    };
    return paths;
}

// The environment over the settings of the file in `out`.
LoadedConfig over_file(LoadedConfig out, const EnvLookup& env, std::span<const std::string> env_names);

Result<LoadedConfig> load_config(const std::optional<std::string>& named_path, const EnvLookup& env,
                                 std::span<const std::string> env_names,
                                 std::span<const std::filesystem::path> search_paths) {
    LoadedConfig out;
    if (auto path = choose_file(named_path, search_paths)) {
        auto read = read_config_file(*path);
        // A chosen file that fails to read or parse stops the load; no later search path is tried.
        if (!read) return std::move(read).error();
        out.config = std::move(*read);
    }
    // The environment is applied even when no file was found, over Config's own defaults.
    return over_file(std::move(out), env, env_names);
}

LoadedConfig load_config_over(Config file_config) {
    std::vector<std::string> names;
    // Each entry's name up to its first "=" feeds the unknown-variable check; an entry with no "="
    // is taken whole.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        names.emplace_back(entry.substr(0, entry.find('=')));
    }
    LoadedConfig out;
    out.config = std::move(file_config);
    return over_file(std::move(out), [](const char* name) { return env_utf8(name); }, names);
}

LoadedConfig over_file(LoadedConfig out, const EnvLookup& env, std::span<const std::string> env_names) {
    Config& c = out.config;
    c.unknown_variables = unknown_variable_names(env_names);
    c.switch_warnings = switch_warnings(env);
    // Overrides are listed from the file's keys before apply_env changes any value, and
    // unknown_setting_warnings runs first too, so its lines come before the invalid-value warnings
    // apply_env appends.
    out.overrides = environment_overrides(c, env);
    out.config_warnings = unknown_setting_warnings(c);
    apply_env(c, out.config_warnings, env);
    // The store follows the data directory while its path is the default.
    if (c.db_path == kDefaultDbPath) {
        if (c.data_dir.empty()) c.db_path = "collector.db";
        else if (c.data_dir.ends_with('/')) c.db_path = c.data_dir + "collector.db";
        else c.db_path = c.data_dir + "/collector.db";
    }
    return out;
}

std::optional<std::string> config_file_to_read(const std::optional<std::string>& named_path) {
    // The same choice load_config makes, so callers can name the file that will be read without
    // reading it.
    return choose_file(named_path, default_config_paths());
}

Result<LoadedConfig> load_config(const std::optional<std::string>& named_path) {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        names.emplace_back(entry.substr(0, entry.find('=')));
    }
    return load_config(named_path, [](const char* name) { return env_utf8(name); }, names, default_config_paths());
}

std::string data_dir_setting(const Config& config) {
    return config.data_dir_from_env
               ? std::string("QX_DATA_DIR")
               : fmt::format("data_dir in {}", config.config_path.value_or("the configuration file"));
}

std::string db_path_setting(const Config& config) {
    return fmt::format("db_path in {}", config.config_path.value_or("the configuration file"));
}

Status check_data_dir_setting(const Config& config) {
    const std::string setting = data_dir_setting(config);
    QX_TRY(check_unexpanded_home(setting, config.data_dir));
    // A "~" in db_path is checked before the empty and control-character tests, which look at
    // data_dir alone.
    if (config.db_path.starts_with('~')) return check_unexpanded_home(db_path_setting(config), config.db_path);
    const std::string remedy = config.data_dir_from_env ? "unset it for the default (./data)"
                                                        : "remove the line for the default (./data)";
    if (config.data_dir.empty())
        return make_error("{} is set, but empty: it must name the data directory. Set it to a folder (the service's "
                          "is /var/lib/qx-collector), or {}",
                          setting, remedy);
    // Bytes below 0x20 and 0x7f count; a "\r" among them adds the hint about a line end written on
    // Windows.
    if (std::ranges::any_of(config.data_dir, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return make_error("{} holds a control character: \"{}\"{}. Set it to the folder's path without it", setting,
                          text::shown_visibly(config.data_dir),
                          config.data_dir.find('\r') != std::string::npos
                              ? " (a line end from a file written on Windows, perhaps)"
                              : "");
    return {};
}

std::vector<std::string> resolve_source_names(const std::optional<std::string>& qx_sources,
                                              const std::optional<std::vector<std::string>>& configured) {
    std::vector<std::string> entries;
    // QX_SOURCES, when set, wins even when empty or blank: its entries all trim to nothing and the
    // list falls back to "host", not to the file's sources.
    if (qx_sources) {
        std::string_view rest = *qx_sources;
        while (true) {
            size_t comma = rest.find(',');
            // substr with npos takes the rest, so a value without commas is a single entry.
            entries.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    } else if (configured) {
        entries = *configured;
    }
    std::vector<std::string> names;
    for (const auto& e : entries) {
        std::string_view name = text::trim(e);
        if (name.empty()) continue;
        // Worked: " ping, link ,," gives ping then connection; empty entries are dropped and
        // "link" is taken as "connection".
        names.emplace_back(name == "link" ? "connection" : name);
    }
    if (names.empty()) names.emplace_back("host");
    return names;
}

SourceNames source_names_in_effect(const std::optional<std::string>& qx_sources, const Config& config) {
    SourceNames out{resolve_source_names(qx_sources, config.sources), std::nullopt};
    // file is set only when the names came from the file's sources, so check_source_names names
    // the file only then.
    if (!qx_sources && config.sources) out.file = config.config_path;
    return out;
}

Status check_source_names(const SourceNames& names) {
    // Names from QX_SOURCES or the default go to validate_source_names; names from the file get an
    // error naming the file and the known names.
    if (!names.file) return validate_source_names(names.names);
    if (auto name = first_unknown_source_name(names.names))
        return make_error("Unknown `sources` entry '{}' in {} (known: {})", text::shown_visibly(*name), *names.file,
                          kKnownSourceNamesText);
    return {};
}

}  // namespace qx::collector
