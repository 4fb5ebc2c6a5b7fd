/*
 * Chooses the daemon's start-up settings from environment values, the configuration and the
 * enrolment record. Each helper only computes its answer, except that an unrecognised re-enrolment
 * value is logged as a warning. Source names come from a comma list or the configured list;
 * entries are trimmed, blank ones dropped, "link" becomes "connection", and "host" is used when
 * none remain. Re-enrolment needs a request and a token whose id differs from the recorded one.
 */
#include "collector/daemon.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr const char* kTarget = "qx_collector";

// An ASCII-only fold: bytes outside A–Z, including those of multi-byte UTF-8, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> resolve_source_names(const std::optional<std::string>& qx_sources,
                                              const std::optional<std::vector<std::string>>& configured) {
    std::vector<std::string> entries;
    if (qx_sources) {
        std::string_view rest = *qx_sources;
        while (true) {
            // An empty value or stray commas give empty entries, which the trim loop below drops:
            // " a, link,," gives a and connection.
            size_t comma = rest.find(',');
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
        names.emplace_back(name == "link" ? "connection" : name);
    }
    if (names.empty()) names.emplace_back("host");
    return names;
}

bool reenrol_requested(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view v = text::trim(*value);
    if (v.empty()) return false;
    if (v == "1" || equals_ignoring_ascii_case(v, "true")) return true;
    QX_WARN(kTarget, "Unrecognised QX_REENROL value — ignoring (use 1 or true)", {"value", v});
    return false;
}

bool reenrol_allowed(bool requested, const std::optional<std::string>& token,
                     const std::optional<std::string>& enrolled_via_token_id) {
    if (!requested || !token) return false;
    std::string_view id = token_id(*token);
    if (id.empty()) return false;
    // True when no enrolment token id is recorded, or the recorded one differs; the same token as
    // last time gives false.
    return !enrolled_via_token_id || *enrolled_via_token_id != id;
}

Result<std::pair<IdentityPaths, EnrolledConfig>> check_enrolled_identity(const std::filesystem::path& data_dir,
                                                                         const IdentityPaths& identity,
                                                                         std::optional<EnrolledConfig> enrolled) {
    if (!enrolled) {
        const std::string dir = data_dir.string();
        return make_error(
            "Certificates exist but enrolled.json is missing from {}.\n"
            "The collector ID cannot be recovered. To re-enrol, remove\n"
            "the certs directory and start again with a new token:\n"
            "  rm -rf {}/certs",
            dir, dir);
    }
    return std::pair{identity, std::move(*enrolled)};
}

uint64_t choose_poll_interval(const Config& config, const EnrolledConfig& enrolled) {
    // An enrolled 0 falls back to the configuration: enrolled 30 with configured 60 gives 30, but
    // 60 when pinned.
    if (enrolled.poll_interval != 0 && !config.poll_interval_pinned) return enrolled.poll_interval;
    return config.poll_interval_secs;
}

std::string choose_stream_url(const std::optional<std::string>& qx_stream_url, const EnrolledConfig& enrolled) {
    // Blank values are skipped, and the chosen one is returned trimmed: "  a " gives "a".
    if (qx_stream_url && !text::is_blank(*qx_stream_url)) return std::string(text::trim(*qx_stream_url));
    if (enrolled.stream_url && !text::is_blank(*enrolled.stream_url))
        return std::string(text::trim(*enrolled.stream_url));
    return "https://localhost:9443";
}

}  // namespace qx::collector
