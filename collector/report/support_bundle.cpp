#include "collector/report/support_bundle.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/report/data_dir_access.hpp"
#include "collector/report/permission_words.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/console/console.hpp"
#include "collector/version.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log/rolling_log_file.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "source/builtin/builtin_schemas.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

constexpr uint64_t kDownloadMaxLogMb = 2;
constexpr uint64_t kMiB = 1024 * 1024;

// Named as set or unset; their values never enter the bundle.
constexpr std::array<const char*, 9> kReportedEnv = {
    "QX_SERVER",         "QX_TOKEN",         "QX_STREAM_URL",       "QX_LOG", "QX_LOG_FORMAT", "QX_LOG_DIR",
    "QX_HEARTBEAT_SECS", "QX_POLL_INTERVAL", "QX_SUMMARY_INTERVAL",
};

// Newest first.
constexpr std::array<std::string_view, 5> kLogFiles = {"collector.log", "collector.log.1", "collector.log.2",
                                                       "collector.log.3", "collector.log.4"};

std::tm utc(int64_t now_ms) {
    int64_t secs = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::string rfc3339_seconds(int64_t now_ms) {
    std::tm t = utc(now_ms);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

EnvLookup process_env_lookup() {
    return [](const char* name) { return env_utf8(name); };
}

// The newest part of the rolling logs within `budget` bytes: whole files,
// newest first, and the tail of the first one that does not fit, starting
// after its partial first line. Returned newest first. A link into /dev or
// /proc is no log file, whatever it leads to for this process (its own
// standard output, say).
std::vector<std::pair<std::string_view, std::string>> take_logs(const path& log_dir, uint64_t budget) {
    std::vector<std::pair<std::string_view, std::string>> taken;
    uint64_t remaining = budget;
    for (std::string_view name : kLogFiles) {
        if (remaining == 0) break;
        if (qx::log::log_file_not_regular(log_dir / name, qx::log::LogFileView::Reader)) continue;
        // Only the tail that fits is read: a log of any size costs no more
        // memory than the budget. One byte more shows whether it was cut.
        const uint64_t window = std::min<uint64_t>(remaining, std::numeric_limits<size_t>::max() - 1);
        auto text = fs::read_file_tail(log_dir / name, static_cast<size_t>(window) + 1);
        if (!text) continue;
        const uint64_t take = std::min<uint64_t>(text->size(), remaining);
        if (take < text->size()) {
            size_t start = text->size() - static_cast<size_t>(take);
            while (start < text->size() && (static_cast<unsigned char>((*text)[start]) & 0xC0) == 0x80)
                ++start;
            if (size_t nl = text->find('\n', start); nl != std::string::npos) start = nl + 1;
            text->erase(0, start);
        }
        if (!text::valid_utf8(*text)) continue;
        remaining -= take;
        taken.emplace_back(name, std::move(*text));
    }
    return taken;
}

// ---- Positions in older log lines ----
//
// The daemon logs no coordinates, but a log written by an older build may
// hold some: as fields ("lat":51.4769), inside a JSON text carried in a field
// ("src":"{\"source\":\"fixed\",\"lat\":51.4769,...}") or quoted in a
// warning (Invalid QX_LOCATION_LAT '51,4769'). Each such value becomes the
// word "redacted", quoted as the key is, so a JSON line stays JSON.

constexpr std::array<std::string_view, 6> kDiagnosePositionKeys = {"lat", "lon", "latitude", "longitude", "alt",
                                                                   "altitude"};
constexpr std::array<std::string_view, 2> kDiagnoseCoordinateEnv = {"QX_LOCATION_LAT '", "QX_LOCATION_LON '"};
constexpr std::string_view kDiagnoseRedacted = "redacted";

}  // namespace

bool is_position_key(std::string_view name) {
    return std::ranges::find(kDiagnosePositionKeys, name) != kDiagnosePositionKeys.end();
}

namespace {

bool diagnose_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// When the text before `colon` ends with a position key in quotes, the quote
// as written there: `"` in a line, `\"` inside one JSON string, and so on.
std::optional<std::string_view> diagnose_position_key_quote(std::string_view text, size_t colon) {
    size_t end = colon;
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end == 0 || text[end - 1] != '"') return std::nullopt;
    size_t quote = end - 1;
    while (quote > 0 && text[quote - 1] == '\\') --quote;
    const std::string_view q = text.substr(quote, end - quote);
    for (std::string_view key : kDiagnosePositionKeys) {
        if (quote < key.size() + q.size()) continue;
        const size_t open = quote - key.size() - q.size();
        if (text.substr(quote - key.size(), key.size()) != key || text.substr(open, q.size()) != q) continue;
        if (open > 0 && text[open - 1] == '\\') continue;  // the opening quote is part of a longer escape
        return q;
    }
    return std::nullopt;
}

// The end of the number at `at` (bare, or quoted with `q`), or nothing when
// no number starts there.
std::optional<size_t> diagnose_number_end(std::string_view text, size_t at, std::string_view q) {
    const bool quoted = text.substr(at).starts_with(q);
    size_t i = quoted ? at + q.size() : at;
    bool digit = false;
    for (; i < text.size() && diagnose_number_char(text[i]); ++i) digit = digit || (text[i] >= '0' && text[i] <= '9');
    if (!digit) return std::nullopt;
    if (quoted) {
        if (text.substr(i, q.size()) != q) return std::nullopt;
        return i + q.size();
    }
    if (i < text.size()) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return std::nullopt;
    }
    return i;
}

// The end of a coordinate setting's value quoted at `at` by an older
// warning: its closing quote, within the line.
std::optional<size_t> diagnose_quoted_setting_end(std::string_view text, size_t at) {
    const size_t close = text.find_first_of("'\n", at);
    if (close == std::string_view::npos || text[close] != '\'') return std::nullopt;
    return close;
}

// Appends a log's text to `out` with every position replaced.
void append_log_without_positions(std::string& out, std::string_view text) {
    size_t copied = 0;
    auto replace = [&](size_t from, size_t to, std::string_view q) {
        out.append(text.substr(copied, from - copied));
        out.append(q);
        out.append(kDiagnoseRedacted);
        out.append(q);
        copied = to;
    };
    for (size_t i = text.find_first_of(":Q"); i != std::string_view::npos; i = text.find_first_of(":Q", i + 1)) {
        if (i < copied) continue;
        if (text[i] == 'Q') {
            for (std::string_view setting : kDiagnoseCoordinateEnv) {
                if (!text.substr(i).starts_with(setting)) continue;
                const size_t at = i + setting.size();
                if (auto end = diagnose_quoted_setting_end(text, at); end && *end > at) replace(at, *end, "");
            }
            continue;
        }
        const auto q = diagnose_position_key_quote(text, i);
        if (!q) continue;
        size_t at = i + 1;
        while (at < text.size() && text[at] == ' ') ++at;
        if (auto end = diagnose_number_end(text, at, *q)) replace(at, *end, *q);
    }
    out.append(text.substr(copied));
}

// The seconds between collection passes the daemon runs at, and why: the
// local interval when pinned, else the fleet's from enrolment, else the
// default; 0 runs at 1.
std::string poll_interval_in_effect(const Config& config, const std::optional<EnrolledConfig>& enrolled) {
    const uint64_t secs = enrolled ? choose_poll_interval(config, *enrolled) : config.poll_interval_secs;
    std::string why = "default";
    if (config.poll_interval_pinned) why = "pinned locally";
    else if (enrolled && enrolled->poll_interval != 0) why = "the fleet's, from enrolment";
    if (secs == 0) return fmt::format("1 ({} as 0, which runs at 1)", why);
    return fmt::format("{} ({})", secs, why);
}

// What gives a folder of root's that keeps the logs from their user back to
// that user: the data directory handed back whole (chown -R follows no link
// in it) when the logs are its own folder and the judgement names it, else
// why no command does. A link at the folder's name leads where its owner
// chose: a remedy that named it would give that place away.
std::string root_log_folder_remedy(const path& dir, const path& data_dir) {
    const uid_t user = ::geteuid();
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        return fmt::format(": {}", not_ours_to_hand_over(fmt::format("the link {}", dir.string()),
                                                          judge_hand_over(dir, HandOverKind::DataDir, data_dir, user),
                                                          user));
    if (dir.lexically_normal() != (data_dir / data_name::kLogDir).lexically_normal())
        return " (a run as root made it?): give it to that user";
    const HandOver judged = judge_hand_over(data_dir, HandOverKind::DataDir, data_dir, user);
    if (const auto chown = chown_command(judged, user, true))
        return fmt::format(" (a run as root made it?): give the data directory back to that user, {}",
                           text::trim(chown->text()));
    return fmt::format(": {}", not_ours_to_hand_over("the data directory", judged, user));
}

// Why the newest log file was denied to this user and what to do; one in a
// folder it may not look into belongs with the service user's files.
std::string log_denied_text(const path& file, const path& data_dir) {
    const std::string reading = fmt::format("reading {}", file.string());
    const auto chmod = owner_mode_words(file, "r");
    const std::string closed = chmod ? chmod->text() : std::string("give it read permission for its owner");
    // Whose the folder is, where it can be looked at: a run as root reads as
    // the owner of the service's files, and a folder that keeps that owner
    // out is another user's (root's, left by a run as root).
    struct stat folder {};
    const path dir = file.parent_path();
    if (::stat(dir.c_str(), &folder) == 0 && folder.st_uid != ::geteuid())
        return fs::reading_denied_text(
            file, fmt::format("permission denied {} - its folder {} belongs to {} (mode {:04o}), not to {}{}", reading,
                              dir.string(), fs::user_name(folder.st_uid), folder.st_mode & 07777,
                              fs::user_name(::geteuid()),
                              folder.st_uid == 0 ? root_log_folder_remedy(dir, data_dir) : ""),
            closed);
    return fs::reading_denied_text(file, permission_denied_text(reading, "the logs belong to the service user"),
                                   closed);
}

void print(std::FILE* out, const Said& text) { (void)write_output(out, text); }

}  // namespace

path resolve_log_dir(const path& data_dir, const EnvLookup& env) {
    if (auto v = env("QX_LOG_DIR"); v && !text::is_blank(*v)) return path(*v);
    return data_dir / data_name::kLogDir;
}

path resolve_log_dir(const path& data_dir) { return resolve_log_dir(data_dir, process_env_lookup()); }

BundleInputs process_bundle_inputs() {
    return BundleInputs{process_env_lookup(), system_wall_clock().now_ms(), stderr,
                        [](const path& data_dir) { return service_environment(data_dir); }, std::nullopt};
}

std::string write_data_inventory(uint64_t max_log_mb) { return said_data_inventory(max_log_mb).text(); }

Said said_data_inventory(uint64_t max_log_mb) {
    return said(
        "  INCLUDED                              REMOVED / NEVER COLLECTED\n"
        "  ------------------------------------  ---------------------------------\n"
        "  version + configured domains          enrolment token (never stored)\n"
        "  config summary (redacted)             private keys and certificates\n"
        "  enrolment id + stream endpoint        device telemetry store (collector.db)\n"
        "  daemon status snapshot (status.json)  DEK / key material\n"
        "  rolling logs (newest {} MB)             positions or crew data (never logged)\n",
        max_log_mb);
}

namespace {

using EnrolledRecord = Result<std::optional<EnrolledConfig>>;

// What the bundle holds, the program's version and the built-in domains.
void append_bundle_head(std::string& b, uint64_t max_log_mb, int64_t now_ms) {
    auto out = std::back_inserter(b);
    b += "==== what this bundle contains ====\n";
    b += write_data_inventory(max_log_mb);
    b += "\n==== qx-collector diagnose bundle ====\n";
    fmt::format_to(out, "generated_utc: {}\nversion: {}\n", rfc3339_seconds(now_ms), collector_version);
    for (std::string_view domain : kBuiltinDomainKeys) {
        if (const SourceSchema* schema = builtin_schema(domain))
            fmt::format_to(out, "domain: {} (schema v{}, {} columns)\n", domain, schema->schema_version,
                           schema->columns.size());
        else
            fmt::format_to(out, "domain: {} (not available in this build)\n", domain);
    }
}

// Whose settings the configuration section shows: the service's, read in
// the environment of the daemon holding the data directory (`service`
// with its variables), else this shell's, and why.
void append_settings_owner(std::string& b, const path& data_dir, const std::optional<ServiceEnvironment>& service) {
    auto out = std::back_inserter(b);
    if (service && service->variables)
        fmt::format_to(out, "settings: the service's, from the environment of the daemon holding {} (process {})\n",
                       text::shown_visibly(data_dir.string()), service->pid);
    else if (service)
        fmt::format_to(out,
                       "settings: THIS SHELL'S — the environment of the daemon holding {} (process {}) could not be "
                       "read ({}); the service may run with other settings\n",
                       text::shown_visibly(data_dir.string()), service->pid, text::shown_visibly(service->unreadable));
    else
        fmt::format_to(out,
                       "settings: THIS SHELL'S — no daemon holds {}, so the service's environment could not be read; "
                       "the service may run with other settings\n",
                       text::shown_visibly(data_dir.string()));
}

// The configuration, redacted: the settings in effect and which variables
// are set (never their values).
void append_config_section(std::string& b, const Config& config, const path& data_dir, const EnrolledRecord& enrolled,
                           const BundleInputs& in) {
    auto out = std::back_inserter(b);
    b += "\n==== config (redacted) ====\n";
    if (in.config_error)
        fmt::format_to(out,
                       "config_error: {}\nconfig_read_past_it: its data_dir and db_path lines, each read alone; "
                       "defaults for the rest\n",
                       text::shown_visibly(url::redact_urls_in_text(*in.config_error)));
    // The settings the service runs with, read in the environment of the
    // daemon holding the data directory; else this shell's, which the line
    // before them says.
    const std::optional<ServiceEnvironment> service =
        in.service_environment ? in.service_environment(data_dir) : std::nullopt;
    const bool of_service = service && service->variables;
    const EnvLookup env = of_service ? service->lookup() : in.env;
    Config shown = config;
    if (of_service)
        if (auto loaded = load_config(config.config_path, env, service->names(), {})) shown = std::move(loaded->config);
    append_settings_owner(b, data_dir, service);
    // The enrolment record gives the fleet's poll interval as well.
    fmt::format_to(out, "data_dir: {}\npoll_interval_secs: {}\n", config.data_dir,
                   poll_interval_in_effect(shown, enrolled ? *enrolled : std::nullopt));
    const auto qx_sources = env("QX_SOURCES");
    const SourceNames sources = source_names_in_effect(qx_sources, shown);
    std::string sources_from = "default";
    if (sources.file) sources_from = *sources.file;
    else if (qx_sources) sources_from = of_service ? "QX_SOURCES in the service's environment" : "QX_SOURCES";
    fmt::format_to(out, "sources: {} ({})\n", text::shown_visibly(fmt::format("{}", fmt::join(sources.names, ", "))),
                   sources_from);
    for (const char* name : kReportedEnv) {
        auto v = env(name);
        fmt::format_to(out, "env {}: {}\n", name, v && !v->empty() ? "set" : "unset");
    }
    // What the collector ignores, by name only: a value may be a secret.
    if (!shown.unknown_variables.empty())
        fmt::format_to(out, "env unknown (ignored): {}\n",
                       text::shown_visibly(fmt::format("{}", fmt::join(shown.unknown_variables, ", "))));
}

void append_enrolment_section(std::string& b, const path& data_dir, const EnrolledRecord& enrolled,
                              const BundleInputs& in) {
    auto out = std::back_inserter(b);
    b += "\n==== enrolment ====\n";
    // Denied a look into the data directory, the enrolment is unknown: the
    // bundle and the one who runs it are told why and what to do.
    auto denied = check_data_dir_readable(data_dir);
    if (!denied) {
        fmt::format_to(out, "enrolled: unknown ({})\n", denied.error().compact());
        if (in.warnings)
            print(in.warnings, said("warning: {}\n", said_error(denied.error())));
    } else if (!enrolled) {
        fmt::format_to(out, "enrolled: unreadable ({})\n", enrolled.error().compact());
    } else if (!*enrolled) {
        b += "enrolled: no (no enrolled.json)\n";
    } else {
        const EnrolledConfig& e = **enrolled;
        fmt::format_to(out, "enrolled: yes\ncollector_id: {}\nstream_url: {}\npoll_interval: {}\n",
                       text::shown_visibly(e.collector_id),
                       e.stream_url ? text::shown_visibly(url::redacted_url(*e.stream_url)) : "(default)",
                       e.poll_interval);
    }
}

void append_status_section(std::string& b, const path& data_dir) {
    b += "\n==== status.json ====\n";
    // The section's heading names the file.
    auto status = fs::read_beneath(data_dir, data_file_name(DataFile::StatusSnapshot), kStatusSnapshotMaxBytes);
    if (status && !text::valid_utf8(*status)) status = Error("stream did not contain valid UTF-8");
    if (status) {
        b += *status;
        b += '\n';
    } else {
        fmt::format_to(std::back_inserter(b), "(unavailable: {})\n\n", status.error().compact());
    }
}

// The newest logs within `max_log_mb`, oldest first, their addresses'
// passwords, tokens and positions hidden; where none are found, why.
void append_logs_section(std::string& b, const path& data_dir, const path& log_dir, uint64_t max_log_mb,
                         const BundleInputs& in) {
    auto out = std::back_inserter(b);
    fmt::format_to(out, "\n==== rolling logs (newest {} MB from {}) ====\n", max_log_mb, log_dir.string());
    // A cap beyond what a byte count can hold takes everything there is.
    uint64_t budget = max_log_mb > std::numeric_limits<uint64_t>::max() / kMiB
                          ? std::numeric_limits<uint64_t>::max()
                          : max_log_mb * kMiB;
    auto logs = take_logs(log_dir, budget);
    if (logs.empty()) {
        const path newest = log_dir / qx::log::log_file_name;
        auto not_file = qx::log::log_file_not_regular(newest, qx::log::LogFileView::Reader);
        std::string hint =
            not_file ? fmt::format("({}: the collector logs to the console only)", *not_file)
            : ::access(newest.c_str(), R_OK) != 0 && errno == EACCES
                ? fmt::format("(hint: {})", log_denied_text(newest, data_dir))
                : fmt::format("(hint: no log files in {} — if the service runs with QX_LOG_DIR set, "
                              "re-run diagnose with the same QX_LOG_DIR)",
                              log_dir.string());
        fmt::format_to(out, "(no log files found)\n{}\n", hint);
        if (in.warnings) print(in.warnings, said("warning: {}\n\n", Shown(hint)));
    }
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        fmt::format_to(out, "---- {} ----\n", it->first);
        append_log_without_positions(b, url::hide_tokens_in_text(url::redact_urls_in_text(it->second)));
        if (it->second.empty() || it->second.back() != '\n') b += '\n';
    }
}

}  // namespace

std::string write_diagnose_bundle(const Config& config, const path& data_dir, const path& log_dir,
                                  uint64_t max_log_mb, const BundleInputs& in) {
    std::string b;
    append_bundle_head(b, max_log_mb, in.now_ms);
    const EnrolledRecord enrolled = load_enrolled_config(data_dir);
    append_config_section(b, config, data_dir, enrolled, in);
    append_enrolment_section(b, data_dir, enrolled, in);
    append_status_section(b, data_dir);
    // A token given where another value belongs is hidden from every part of
    // the bundle, here and in each log (lines an older build wrote hold it).
    b = url::hide_tokens_in_text(b);
    append_logs_section(b, data_dir, log_dir, max_log_mb, in);
    return b;
}

std::string write_diagnose_bundle(const Config& config, const path& data_dir, const path& log_dir,
                                  uint64_t max_log_mb) {
    return write_diagnose_bundle(config, data_dir, log_dir, max_log_mb, process_bundle_inputs());
}

std::string bundle_for_download(Config config, path data_dir) {
    path log_dir = resolve_log_dir(data_dir);
    return write_diagnose_bundle(config, data_dir, log_dir, kDownloadMaxLogMb);
}

std::string bundle_file_name(int64_t now_ms) {
    std::tm t = utc(now_ms);
    return fmt::format("qx-diagnose-{:04}{:02}{:02}-{:02}{:02}{:02}.txt", t.tm_year + 1900, t.tm_mon + 1,
                       t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace qx::collector
