/*
 * Parses a comma-separated filter text, such as "info,qx_collector=debug", into a default
 * threshold plus per-target directives, and answers which threshold applies to a target. parse
 * checks each directive and keeps one directive per target, with later ones replacing earlier
 * ones. It then sorts the directives longest target first and records the lowest threshold of all.
 * threshold_for depends on that order, so the most specific matching directive wins.
 */
#include "core/log/log_filter.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"

namespace qx::log {

namespace {

// The index in names is the threshold, from trace 0 to off 5. ASCII letters match in any case, so
// "WARN" gives 3.
std::optional<uint8_t> parse_threshold(std::string_view s) {
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
    for (size_t i = 0; i < std::size(names); ++i) {
        std::string_view n = names[i];
        if (s.size() == n.size() &&
            std::equal(s.begin(), s.end(), n.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            }))
            return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Identifiers joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    size_t i = 0;
    while (true) {
        size_t start = i;
        while (i < t.size() && is_ident_char(t[i])) ++i;
        if (i == start) return false;
        if (i == t.size()) return true;
        // "a::b" passes, while "a:b", "a::" and "::a" fail.
        if (t.substr(i, 2) != "::") return false;
        i += 2;
    }
}

// Whether a bare target selects something the program logs: one of the
// known targets, or a module path above one.
bool selects_known_target(std::string_view target, std::span<const std::string_view> known) {
    // The prefix must end at a "::" boundary. So "qx" selects "qx::net", but "qx_c" does not
    // select "qx_collector".
    for (std::string_view k : known)
        if (k.starts_with(target) && (k.size() == target.size() || k.substr(target.size(), 2) == "::")) return true;
    return false;
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text, std::span<const std::string_view> known_targets) {
    Filter f;
    bool any = false;
    size_t pos = 0;
    // Using <= means the piece after a final comma is visited too; empty pieces are skipped.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view d = text::trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (d.empty()) continue;
        any = true;

        size_t eq = d.find('=');
        std::string_view target;
        uint8_t threshold = 0;
        if (eq == std::string_view::npos) {
            if (auto t = parse_threshold(d)) {
                // A bare level sets the default; if there are several, the last one wins.
                f.default_threshold_ = *t;
                continue;
            }
            // A bare target gets threshold 0, trace, so every level passes.
            target = d;  // a bare target: every level
            // Unknown bare targets are rejected only when a known list is given and the name is
            // well-formed; a malformed name fails at the check below.
            if (!known_targets.empty() && valid_target(target) && !selects_known_target(target, known_targets))
                return make_error(
                    "'{}' is neither a level (trace, debug, info, warn, error, off) nor a target this program logs "
                    "under",
                    target);
        } else {
            target = text::trim(d.substr(0, eq));
            std::string_view level = text::trim(d.substr(eq + 1));
            auto t = parse_threshold(level);
            if (!t) return make_error("invalid level '{}' in directive '{}'", level, d);
            threshold = *t;
        }
        if (!valid_target(target)) return make_error("invalid target '{}' in directive '{}'", target, d);

        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& x) { return x.target == target; });
        if (same != f.directives_.end()) same->threshold = threshold;  // the later one wins
        else f.directives_.push_back({std::string(target), threshold});
    }
    // A text made only of commas and spaces has no directive.
    if (!any) return make_error("no directive in filter '{}'", text);

    // Longest target first; the stable sort keeps targets of equal length in the order they were
    // given.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // min_threshold_ is the lowest threshold that any target can get.
    f.min_threshold_ = f.default_threshold_;
    for (const auto& d : f.directives_) f.min_threshold_ = std::min(f.min_threshold_, d.threshold);
    return f;
}

// Lists the directives whose target selects none of the known targets.
std::vector<std::string> Filter::targets_selecting_none(std::span<const std::string_view> known) const {
    std::vector<std::string> out;
    for (const auto& d : directives_)
        if (!selects_known_target(d.target, known)) out.push_back(d.target);
    return out;
}

// In longest-first order, the first match is the most specific. With "qx" at debug and "qx::net"
// at warn, target "qx::net::tls" gets warn.
uint8_t Filter::threshold_for(std::string_view target) const {
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        if (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::") return d.threshold;
    }
    return default_threshold_;
}

}  // namespace qx::log
