#include "source/network/ping_targets.hpp"


#include "core/env.hpp"
#include "core/host_port.hpp"
#include "core/log/log.hpp"
#include "core/log/said_once.hpp"
#include "core/switch_setting.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

constexpr std::string_view kDefaultDishHost = "192.168.100.1";

// When present, spec is never empty, because set_ping_targets_override stores only non-empty
// trimmed text and resets the cell otherwise.
struct OverrideCell {
    SharedMutex mu;
    std::optional<std::string> spec QX_GUARDED_BY(mu);
};

// A function-local static, so the cell is built on first use and shared by every thread of the
// process.
OverrideCell& override_cell() {
    static OverrideCell cell;
    return cell;
}

// "only:" and at least 5 bytes: the rest; else none.
std::optional<std::string_view> only_list(std::string_view spec) {
    // "only:" alone yields an empty rest, which parses to no targets, so the ladder then runs with
    // an empty list.
    if (spec.size() >= 5 && spec.starts_with("only:")) return spec.substr(5);
    return std::nullopt;
}

std::string dish_host(std::string_view dish_address) {
    std::string_view s = text::trim(dish_address);
    while (s.starts_with("http://")) s.remove_prefix(7);
    while (s.starts_with("https://")) s.remove_prefix(8);
    s = s.substr(0, s.find(':'));
    s = text::trim(s);
    // An address that is empty, or only a scheme and port, falls back to kDefaultDishHost.
    return std::string(s.empty() ? kDefaultDishHost : s);
}

}  // namespace

std::vector<PingTarget> default_ping_targets(std::string_view dish_address) {
    // SaidOnce lets the hint appear on the first call only, however many threads or ladder runs
    // call this.
    static log::SaidOnce logged;
    if (logged.first())
        QX_INFO(kPingLogTarget,
                "Ping ladder using default ICMP targets (1.1.1.1, 8.8.8.8). If this network drops ICMP, set "
                "QX_PING_TARGETS with tcp:// probes (e.g. tcp://1.1.1.1:443)",
                {"event", "ping.defaults_icmp"});
    return {
        PingTarget{dish_host(dish_address), "Terminal", false, 0},
        PingTarget{"1.1.1.1", "Cloudflare", false, 0},
        PingTarget{"8.8.8.8", "Google", false, 0},
    };
}

std::optional<PingTarget> parse_ping_target(std::string_view entry) {
    entry = text::trim(entry);
    if (entry.empty()) return std::nullopt;
    // Without "=", the whole entry is the target and the label stays empty, so the address becomes
    // the label below.
    std::string_view target = entry, label;
    if (auto eq = entry.find('='); eq != std::string_view::npos) {
        target = text::trim(entry.substr(0, eq));
        label = text::trim(entry.substr(eq + 1));
    }
    PingTarget t;
    if (target.starts_with("tcp://")) {
        // A port after at most one "+", as this setting has always taken.
        const HostPortSplit split = split_host_port(target.substr(6));
        // The entry is dropped when the host part does not split, carries no port, or has an empty
        // host.
        if (!split.ok() || !split.parts.port || split.parts.host.empty()) return std::nullopt;
        auto port = parse_port(*split.parts.port, PortSign::Allowed);
        if (!port) return std::nullopt;
        t.address = std::string(split.parts.host);
        t.tcp = true;
        t.port = *port;
    } else {
        // "=label" with nothing before it gives an empty target and no entry.
        if (target.empty()) return std::nullopt;
        t.address = std::string(target);
    }
    t.label = label.empty() ? t.address : std::string(label);
    return t;
}

std::vector<PingTarget> parse_ping_targets(std::string_view spec) {
    std::vector<PingTarget> out;
    size_t start = 0;
    // The loop stops after kMaxPingTargets accepted targets, so later entries are never parsed;
    // skipped entries do not count toward the limit.
    while (out.size() < kMaxPingTargets) {
        size_t comma = spec.find(',', start);
        // The last piece runs to the end of the text; the empty pieces between consecutive commas
        // are dropped by parse_ping_target.
        auto piece = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (auto t = parse_ping_target(piece)) out.push_back(std::move(*t));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::vector<PingTarget> configured_ping_targets(bool only_listed, std::string_view targets_text,
                                                std::string_view dish_address) {
    if (only_listed) return parse_ping_targets(targets_text);
    auto targets = default_ping_targets(dish_address);
    auto listed = parse_ping_targets(targets_text);
    targets.insert(targets.end(), listed.begin(), listed.end());
    // With the three defaults in front, at most nine listed targets survive the cut to twelve.
    if (targets.size() > kMaxPingTargets) targets.resize(kMaxPingTargets);
    return targets;
}

void set_ping_targets_override(std::string_view spec) {
    auto trimmed = text::trim(spec);
    auto& cell = override_cell();
    // A ladder run reading at the same time sees either the old text or the new one, whole.
    WriterLock lock(cell.mu);
    if (trimmed.empty()) cell.spec.reset();
    else cell.spec = std::string(trimmed);
}

std::vector<PingTarget> ladder_ping_targets(const std::vector<PingTarget>& configured,
                                            std::string_view dish_address) {
    // The local lock wins over any fleet override: when the setting reads as 1, the configured
    // targets come back untouched.
    if (switch_meaning(kPingLockSetting, env_utf8("QX_PING_LOCK")) == 1) return configured;
    std::optional<std::string> spec;
    {
        auto& cell = override_cell();
        ReaderLock lock(cell.mu);
        // The text is copied out so that parsing below runs without holding the lock.
        spec = cell.spec;
    }
    if (!spec) return configured;
    if (auto listed = only_list(*spec)) return parse_ping_targets(*listed);
    // No cut follows the append here, unlike in configured_ping_targets.
    auto targets = default_ping_targets(dish_address);
    auto listed = parse_ping_targets(*spec);
    targets.insert(targets.end(), listed.begin(), listed.end());
    return targets;
}

}  // namespace qx
