// The setup page's HTML and the readers behind it: the enrolment form, the
// status view, /api/status, the log view and the sizes it shows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "collector/report/status_json.hpp"
#include "collector/report/support_bundle.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/version.hpp"
#include "collector/location/location.hpp"
#include "collector/pages/http/html.hpp"
#include "collector/state/local_status.hpp"
#include "collector/pages/setup/setup_page.hpp"
#include "core/fs.hpp"
#include "core/log/rolling_log_file.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {
namespace {

// Opens the document and its head; render_setup_shell puts the caller's head text right after
// this, before kShellStyle closes the head.
constexpr std::string_view kShellHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Quarvel Telemetry Fleet Collector</title>";

// Ends with "</head><body>", so anything meant for the head, such as a refresh meta tag, must be
// placed before this string and never after it.
constexpr std::string_view kShellStyle =
    "<style>"
    "body{font-family:-apple-system,system-ui,sans-serif;background:#0a0f14;color:#dbe4ec;display:flex;"
    "justify-content:center;padding:48px 16px}"
    ".card{max-width:420px;width:100%}"
    "h1{font-size:20px;margin:0 0 4px}"
    ".card--wide{max-width:860px}"
    ".sub{color:#8b98a5;font-size:13px;margin-bottom:24px}"
    "h2{font-size:12px;color:#8b98a5;text-transform:uppercase;letter-spacing:.05em;margin:26px 0 4px;"
    "font-weight:600}"
    "label{display:block;font-size:12px;color:#8b98a5;margin:14px 0 4px;text-transform:uppercase;"
    "letter-spacing:.05em}"
    "input,select{width:100%;box-sizing:border-box;background:#111820;border:1px solid #223;border-radius:8px;"
    "padding:10px 12px;color:#dbe4ec;font-size:14px}"
    "button{margin-top:20px;width:100%;padding:11px;border:0;border-radius:8px;background:#38bdf8;"
    "color:#04222e;font-weight:600;font-size:14px;cursor:pointer}"
    ".kv{display:flex;justify-content:space-between;border-bottom:1px solid #182028;padding:9px 0;"
    "font-size:14px}"
    ".kv span:first-child{color:#8b98a5}"
    ".ok{color:#4ade80}"
    ".warn{color:#fbbf24}"
    "a{color:#38bdf8;text-decoration:none}"
    ".links{margin-top:22px;font-size:14px}"
    ".links a{margin-right:16px}"
    "pre{background:#111820;border:1px solid #223;border-radius:8px;padding:12px;font-size:11px;"
    "line-height:1.5;overflow-x:auto;white-space:pre-wrap;word-break:break-all}"
    ".err{background:#3a1216;border:1px solid #7f1d1d;border-radius:8px;padding:10px 12px;font-size:13px;"
    "margin-bottom:12px}"
    "</style></head><body>";

constexpr std::string_view kFormHead =
    "<h1>Set up this collector</h1><div class=\"sub\">Paste the details from your fleet dashboard's <b>Add "
    "telemetry collector</b>.</div>";

// The form, cut where the fleet address typed goes back in.
constexpr std::string_view kFormServerBox =
    "<form method=\"post\" action=\"/enrol\">"
    "<label>Fleet address</label><input name=\"server\"";
// Starts by finishing the server input tag that kFormServerBox leaves open, so a value attribute
// can be slipped in between the two. The location select's default option has an empty value,
// which stands for the Starlink terminal.
constexpr std::string_view kFormBody =
    " placeholder=\"https://fleet.example.com\" required>"
    "<label>Enrolment token</label><input name=\"token\" placeholder=\"qxe_...\" required>"
    "<label>Collector name (optional)</label><input name=\"name\" placeholder=\"Head office Mac\">"
    "<h2>GPS location</h2><div class=\"sub\" style=\"margin-bottom:4px\">The source of this terminal's GPS "
    "position.</div>"
    "<label>Location source</label><select name=\"loc\"><option value=\"\">Starlink terminal (default)</option>"
    "<option value=\"fixed\">Fixed coordinates</option><option value=\"serial\">NMEA serial receiver</option>"
    "<option value=\"off\">None</option></select>"
    "<label>Latitude (fixed coordinates)</label><input name=\"lat\" placeholder=\"51.4769\">"
    "<label>Longitude (fixed coordinates)</label><input name=\"lon\" placeholder=\"-0.0005\">"
    "<details><summary>Advanced</summary><label>Starlink terminal address (optional)</label>"
    "<input name=\"starlink_addr\" placeholder=\"192.168.100.1:9200\">"
    "<div class=\"sub\" style=\"margin-top:6px\">Overrides the default terminal address.</div></details>"
    "<button type=\"submit\">Enrol this collector</button></form>";

// The most bytes read from the end of each log file; lines earlier than that are never shown, even
// if fewer than kLogLines remain.
constexpr size_t kLogTailBytes = 262144;
// Lines shown on the logs page, and also the count below which the rotated log file is read as
// well.
constexpr size_t kLogLines = 200;
// The most the rolling log files take.
constexpr uint64_t kSetupLogsShownMax = log::log_file_max_bytes * log::log_files_kept;

bool is_web_address(std::string_view s) {
    auto starts = [&](std::string_view p) {
        if (s.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
            char c = s[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != p[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

// Takes ownership of dirfd: fdopendir adopts it and closedir closes it, or it is closed here when
// fdopendir fails. Entries that cannot be stat'ed and subdirectories that cannot be opened add
// nothing, so errors give a smaller total rather than a failure. Sizes are st_size, not blocks
// allocated.
uint64_t dir_size_at(int dirfd) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return 0;
    }
    uint64_t total = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Entries are stat'ed relative to the open directory, without following symlinks, so a
        // link adds its own size and not its target's.
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW keeps the walk from descending through a symlink into another tree.
            const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) total += dir_size_at(sub);
        } else {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    ::closedir(d);
    return total;
}

// An absent override means nothing was saved, which is shown as the default source. Fixed
// coordinates show four decimals, so 51.47691 becomes "51.4769". Any alternative not listed before
// the last branch is shown as "gpsd".
std::string location_text(const std::optional<LocationSource>& src) {
    if (!src) return "Starlink terminal (default)";
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, location::Dish>) return "Starlink terminal";
            else if constexpr (std::is_same_v<T, location::Fixed>) return fmt::format("Fixed {:.4f}, {:.4f}", s.lat, s.lon);
            else if constexpr (std::is_same_v<T, location::Off>) return "None";
            else if constexpr (std::is_same_v<T, location::Serial>) return "NMEA serial receiver";
            else if constexpr (std::is_same_v<T, location::NmeaTcp>) return "NMEA over TCP";
            else if constexpr (std::is_same_v<T, location::NmeaUdp>) return "NMEA over UDP";
            else return "gpsd";
        },
        *src);
}

// Where a browser on this machine reaches the onboard page while it is
// served ("127.0.0.1:{port}" for a page on every address, else the address
// it is bound to); empty while it is not.
std::string served_onboard_host(const SetupPageState& state) {
    const std::optional<SocketAddress> bound = state.onboard_served();
    if (!bound) return {};
    // An unspecified address cannot be browsed to, so the loopback address with the same port is
    // shown instead.
    if (is_unspecified(*bound)) return fmt::format("127.0.0.1:{}", bound->port);
    return socket_address_text(*bound);
}

}  // namespace

// head and body go in verbatim, so callers must pass HTML that is already escaped. wide picks the
// 860px card instead of the 420px one. The 64 extra bytes reserved cover the fixed closing tags
// and card div.
std::string render_setup_shell(std::string_view head, std::string_view body, bool wide) {
    std::string out;
    out.reserve(kShellHead.size() + kShellStyle.size() + head.size() + body.size() + 64);
    out += kShellHead;
    out += head;
    out += kShellStyle;
    out += wide ? "<div class=\"card card--wide\">" : "<div class=\"card\">";
    out += body;
    out += "</div></body></html>";
    return out;
}

std::string render_setup_form(const std::optional<std::string>& error, std::string_view server) {
    std::string body(kFormHead);
    // The error is escaped only after tokens are hidden, so the hiding sees the raw text.
    if (error) {
        body += "<div class=\"err\">";
        // A token typed into another box is quoted by the refusal.
        html_escape_append(body, url::hide_tokens_in_text(*error));
        body += "</div>";
    }
    body += kFormServerBox;
    // The typed fleet address is echoed back, escaped, so the user need not retype it after a
    // refusal. When it is empty, the placeholder shows.
    if (!server.empty()) {
        body += " value=\"";
        html_escape_append(body, server);
        body += '"';
    }
    body += kFormBody;
    return render_setup_shell("", body);
}

// Missing identity files are only looked for when the config loaded, so with no record missing
// stays empty.
SetupPageEnrolment read_setup_page_enrolment(const std::filesystem::path& data_dir) {
    SetupPageEnrolment e;
    if (auto loaded = load_enrolled_config(data_dir); loaded) e.record = std::move(*loaded);
    if (e.record) e.missing = missing_identity_files(data_dir);
    return e;
}

// Paths are joined with ", " and the verb follows the count. For example, one file gives "a is
// missing" and two give "a, b are missing".
std::string render_setup_form_missing(const std::vector<std::filesystem::path>& missing) {
    std::string files;
    for (const auto& f : missing) {
        if (!files.empty()) files += ", ";
        files += f.string();
    }
    return render_setup_form(fmt::format(
        "This collector is not enrolled: {} {} missing. Enrol it again with a token from your fleet dashboard.",
        files, missing.size() == 1 ? "is" : "are"));
}

std::optional<StatusBrief> read_status_json_brief(const std::filesystem::path& data_dir, int64_t now_ms) {
    const auto snapshot = read_status_snapshot(data_dir);
    if (!snapshot) return std::nullopt;
    // The age is measured against the now_ms passed in, so callers use their own clock seam. With
    // no snapshot the result is nullopt.
    return StatusBrief{.age_secs = snapshot_age_secs(*snapshot, now_ms), .connected = snapshot->connected};
}

uint64_t dir_size_bytes(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An unopenable directory counts as 0 bytes, the same as an empty one. dir_size_at then owns
    // fd and closes it.
    if (fd < 0) return 0;
    return dir_size_at(fd);
}

// Picks the longest mount point that is a prefix of dir on a path-component boundary. For example,
// with "/" and "/var" mounted, "/var/lib/qx" gives "/var", but "/variable" gives "/" because its
// character after "/var" is 'i', not '/'. Because of ">=", a later line for the same mount point
// replaces an earlier one.
std::optional<std::string> mount_point_for(const std::filesystem::path& dir, std::string_view mounts) {
    const std::string d = dir.string();
    std::optional<std::string> best;
    for (std::string_view line : text::split_lines(mounts)) {
        // device mountpoint type options freq passno; spaces in the mount
        // point are written as octal escapes.
        const size_t a = line.find(' ');
        if (a == std::string_view::npos) continue;
        const size_t b = line.find(' ', a + 1);
        // With no third field, the rest of the line is taken as the mount point.
        const std::string_view raw = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
        std::string mp;
        for (size_t i = 0; i < raw.size(); ++i) {
            // Decodes a backslash and three octal digits into one byte, so "\040" becomes a space.
            // The first digit is limited to 0-3 to keep the value within a byte.
            if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3') {
                mp += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) | (raw[i + 3] - '0'));
                i += 3;
            } else {
                mp += raw[i];
            }
        }
        if (mp.empty() || mp.front() != '/') continue;
        bool prefix = false;
        // The root mount covers every absolute path.
        if (mp == "/") prefix = !d.empty() && d.front() == '/';
        else prefix = d.compare(0, mp.size(), mp) == 0 && (d.size() == mp.size() || d[mp.size()] == '/');
        if (prefix && (!best || mp.size() >= best->size())) best = mp;
    }
    return best;
}

std::optional<uint64_t> free_space_bytes(const std::filesystem::path& dir) {
    std::error_code ec;
    // Symlinks are resolved so the mount lookup sees the real location. If that fails, the path is
    // used as given.
    std::filesystem::path canon = std::filesystem::canonical(dir, ec);
    if (ec) canon = dir;
    auto mounts = fs::read_file("/proc/self/mounts");
    // With /proc/self/mounts unreadable, no matching mount, or statvfs failing, free space is
    // unknown and shown as "?".
    if (!mounts) return std::nullopt;
    auto mp = mount_point_for(canon, *mounts);
    if (!mp) return std::nullopt;
    struct statvfs v {};
    if (::statvfs(mp->c_str(), &v) != 0) return std::nullopt;
    // Counts blocks available to unprivileged users times the fragment size. For example, 1000
    // blocks of 4096 bytes gives 4,096,000.
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

std::string render_status_page(const SetupPageState& state, const EnrolledConfig& enrolled) {
    const std::string& id = enrolled.collector_id;
    std::optional<std::string> fleet_url = enrolled.server_url;
    // An empty server URL is treated as no fleet address at all.
    if (fleet_url && fleet_url->empty()) fleet_url.reset();
    // Shown redacted; linked without the user information, since a browser
    // would send a redacted password as the password.
    std::optional<std::string> fleet;
    if (fleet_url) fleet = url::redacted_url(*fleet_url);
    const auto brief = read_status_json_brief(state.data_dir, state.seams.now_ms());

    // Only "streaming" gets the ok colour; each other state keeps warn.
    std::string state_text, state_class = "warn";
    if (!brief) state_text = "starting";
    else if (brief->connected) state_text = "streaming", state_class = "ok";
    else if (brief->age_secs > 119) state_text = fmt::format("offline, last alive {}s ago", brief->age_secs);
    else state_text = "connecting";

    std::string fleet_row, footer;
    if (fleet && is_web_address(*fleet)) {
        const std::string shown = html_escape(*fleet);
        // The link is built from the unredacted URL with its user information stripped, while the
        // redacted form is what is displayed.
        const std::string link = html_escape(url::without_userinfo(*fleet_url));
        fleet_row = fmt::format("<div class=\"kv\"><span>Fleet</span><span><a href=\"{}\">{}</a></span></div>", link,
                                shown);
        footer = fmt::format("Settings, naming and lifecycle live in the <a href=\"{}\">fleet dashboard</a>.", link);
    } else {
        if (fleet)
            fleet_row = fmt::format("<div class=\"kv\"><span>Fleet</span><span>{}</span></div>", html_escape(*fleet));
        footer = "Settings, naming and lifecycle live in the fleet dashboard.";
    }

    std::string onboard_link;
    // The onboard link appears only while that page is being served.
    if (std::string host = served_onboard_host(state); !host.empty())
        onboard_link = fmt::format("<a href=\"http://{}/\">Onboard status page</a>", html_escape(host));

    const auto& dd = state.data_dir;
    // The store at db_path with its companions, wherever it lies (as `status` counts it).
    const uint64_t store = store_size_bytes(state.config.db_path);
    const uint64_t logs = dir_size_bytes(resolve_log_dir(dd, state.seams.env));
    const uint64_t total = dir_size_bytes(dd);
    // free_space_bytes resolves the data directory itself, not the log or store paths, so free
    // space is reported for the data directory's volume.
    const auto free = free_space_bytes(dd);

    std::string body;
    body.reserve(2048);
    body += "<h1>Quarvel Telemetry Fleet Collector</h1><div class=\"sub\">This collector is enrolled and managed by "
            "its fleet.</div>";
    body += fmt::format("<div class=\"kv\"><span>State</span><span class=\"{}\">{}</span></div>", state_class,
                        state_text);
    body += fmt::format("<div class=\"kv\"><span>Collector</span><span>{}</span></div>", html_escape(id));
    body += fleet_row;
    body += fmt::format("<div class=\"kv\"><span>Version</span><span>{}</span></div>", collector_version);
    body += fmt::format("<div class=\"kv\"><span>Location source</span><span>{}</span></div>",
                        location_text(load_location_override(dd)));
    body += fmt::format(
        "<h2>Resources</h2><div class=\"kv\"><span>Telemetry store</span><span>{}</span></div><div "
        "class=\"kv\"><span>Logs</span><span>{} of {} max</span></div><div class=\"kv\"><span>Data directory "
        "total</span><span>{}</span></div><div class=\"kv\"><span>Free space on volume</span><span>{}</span></div>",
        text::size_text(store), text::size_text(logs), text::size_text(kSetupLogsShownMax), text::size_text(total),
        free ? text::size_text(*free) : std::string("?"));
    body += "<div class=\"links\"><a href=\"/logs\">Logs</a><a href=\"/bundle\">Download support bundle</a>";
    body += onboard_link;
    body += "</div><div class=\"sub\" style=\"margin-top:20px\">";
    body += footer;
    body += "</div>";
    return render_setup_shell("", body);
}

std::string api_status_json(const SetupPageState& state) {
    StatusFacts facts;
    // Like `status`: without every identity file nothing of the record is reported.
    if (SetupPageEnrolment e = read_setup_page_enrolment(state.data_dir); e.enrolled())
        set_enrolment_facts(facts, *e.record);
    set_snapshot_facts(facts, read_status_snapshot(state.data_dir), state.seams.now_ms());
    const std::string onboard_host = served_onboard_host(state);
    // The onboard URL is reported only while the page is served, and is null otherwise.
    return status_brief_json(facts, onboard_host.empty() ? std::nullopt
                                                         : std::optional(fmt::format("http://{}/", onboard_host)));
}

std::optional<std::string> read_log_tail(const std::filesystem::path& file) {
    // Reads only the last kLogTailBytes; an unreadable file gives nullopt. Lossy UTF-8 conversion
    // copes with a cut that lands inside a multibyte character.
    auto tail = fs::read_file_tail(file, kLogTailBytes);
    if (!tail) return std::nullopt;
    return text::lossy_utf8(*tail);
}

std::string render_logs_page(const std::filesystem::path& log_dir) {
    std::string current = read_log_tail(log_dir / "collector.log").value_or("");
    std::string combined;
    std::string_view text = current;
    if (text::split_lines(current).size() < kLogLines) {
        if (auto older = read_log_tail(log_dir / "collector.log.1")) {
            combined = std::move(*older);
            // The newline keeps the older file's last line from running into the current file's
            // first line.
            combined += '\n';
            combined += current;
            text = combined;
        }
    }
    std::vector<std::string_view> lines = text::split_lines(text);
    const size_t first = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
    std::string joined;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += '\n';
        joined += lines[i];
    }
    std::string body;
    // The log path's file type is checked only when there is nothing to show, to tell a
    // console-only setup apart from an empty log directory.
    const auto not_file = text::is_blank(joined) ? qx::log::log_file_not_regular(log_dir / qx::log::log_file_name,
                                                                                 qx::log::LogFileView::Reader)
                                                 : std::nullopt;
    if (not_file) {
        body = fmt::format(
            "<h1>Logs</h1><div class=\"sub\">{}: the collector logs to the console only, and no log lines are "
            "kept here.</div><div class=\"links\"><a href=\"/\">← Back</a></div>",
            html_escape(*not_file));
    } else if (text::is_blank(joined)) {
        body = fmt::format(
            "<h1>Logs</h1><div class=\"sub\">No log lines found in {} - if the service runs with QX_LOG_DIR set, the "
            "daemon writes there instead.</div><div class=\"links\"><a href=\"/\">← Back</a></div>",
            html_escape(log_dir.string()));
    } else {
        body = fmt::format(
            "<h1>Logs</h1><div class=\"sub\">Newest {} lines - refreshes every 10 seconds. Read-only; the full history "
            "rides the <a href=\"/bundle\">support bundle</a>.</div><pre>",
            kLogLines);
        // Lines an older build wrote may still quote an address with its
        // password, or a token given in its place.
        html_escape_append(body, url::hide_tokens_in_text(url::redact_urls_in_text(joined)));
        body += "</pre><div class=\"links\"><a href=\"/\">← Back</a></div>";
    }
    // The refresh meta tag has to go in the head slot to reload the page every 10 seconds. The
    // wide card gives long log lines room.
    return render_setup_shell("<meta http-equiv=\"refresh\" content=\"10\">", body, true);
}

}  // namespace qx::collector
