/*
 * Turns onboard-page text into Off, Bind or Invalid, reads the fleet's stored setting, and derives
 * the effective setting from it. parse_socket_address puts an address into its usual text form, so
 * equality and is_unspecified can compare plain strings. effective_onboard_setting reuses
 * parse_onboard_setting, so fleet-pushed text accepts the same forms as the local setting.
 */
#include "collector/state/local_status.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "core/log/log_targets.hpp"
#include "core/fs.hpp"
#include "core/host_port.hpp"
#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {
namespace {

std::optional<SocketAddress> parse_socket_address(std::string_view t) {
    const HostPortSplit split = split_host_port(t);
    // A port part is required; a bare host gives nothing.
    if (t.empty() || !split.ok() || !split.parts.port) return std::nullopt;
    // The port is parsed here but checked only after the address itself has proved valid.
    const auto port = parse_port(*split.parts.port);
    std::string_view host = split.parts.name;
    if (split.parts.bracketed) {
        std::string_view scope;
        if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
            scope = host.substr(pct + 1);
            host = host.substr(0, pct);
            // A scope that is empty, begins with '+' or does not parse as a u32 makes the whole
            // address invalid.
            if (scope.empty() || scope.front() == '+' || !text::parse_u32(scope)) return std::nullopt;
        }
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
        char buf[INET6_ADDRSTRLEN];
        // The round trip through inet_ntop gives the usual form: "[0:0::1]:9210" becomes ip "::1".
        if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return std::nullopt;
        std::string ip = buf;
        // Scope 0 is dropped, and any other scope is rewritten from its number, so "%02" becomes
        // "%2".
        if (!scope.empty() && *text::parse_u32(scope) != 0) ip += fmt::format("%{}", *text::parse_u32(scope));
        if (!port) return std::nullopt;
        return SocketAddress{ip, *port};
    }
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
    if (!port) return std::nullopt;
    // The IPv4 host is kept as typed; inet_pton for AF_INET accepts only dotted-decimal text.
    return SocketAddress{std::string(host), *port};
}

}  // namespace

// A plain text comparison that relies on the parser's usual form; "0:0::0" written by hand
// elsewhere would not match.
bool is_unspecified(const SocketAddress& addr) { return addr.ip == "0.0.0.0" || addr.ip == "::"; }

std::string socket_address_text(const SocketAddress& addr) {
    // A colon in the ip can only be IPv6, which needs brackets before the port.
    if (addr.ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr.ip, addr.port);
    return fmt::format("{}:{}", addr.ip, addr.port);
}

OnboardBind parse_onboard_setting(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return onboard::Off{};
    const std::string word = text::lower_ascii(t);
    if (word == "0" || word == "off" || word == "false") return onboard::Off{};
    if (word == "1" || word == "on" || word == "yes" || word == "true")
        return onboard::Bind{SocketAddress{"0.0.0.0", kOnboardPort}};
    // The address is parsed from the trimmed text as typed, not the lowercased word.
    if (auto addr = parse_socket_address(t)) return onboard::Bind{*addr};
    return onboard::Invalid{fmt::format(
        "Invalid QX_LOCAL_STATUS '{}' — expected 1/0 or an addr:port bind like 192.168.1.20:9210. The onboard "
        "page stays OFF.",
        t)};
}

std::filesystem::path remote_setting_path(const std::filesystem::path& data_dir) {
    return data_file_path(data_dir, DataFile::RemoteSetting);
}

std::optional<RemoteSetting> load_remote_setting(const std::filesystem::path& data_dir) {
    auto bytes = read_data_file(data_dir, DataFile::RemoteSetting, kRemoteSettingMaxBytes);
    if (!bytes) return std::nullopt;
    auto doc = json::parse_strict(*bytes);
    if (!doc) return std::nullopt;
    const json::Value& v = *doc;
    const json::Value* enabled = nullptr;
    const json::Value* bind = nullptr;
    const json::Value* site = nullptr;
    if (v.is_object()) {
        enabled = json::find(v, "enabled");
        bind = json::find(v, "bind");
        site = json::find(v, "site_name");
    } else if (v.is_array() && v.size() == 3) {
        enabled = &v[0];
        bind = &v[1];
        site = &v[2];
    }
    // A missing or wrongly typed member rejects the whole file; extra object members are ignored.
    if (!enabled || !bind || !site || !enabled->is_boolean() || !bind->is_string() || !site->is_string())
        return std::nullopt;
    return RemoteSetting{enabled->get<bool>(), bind->get<std::string>(), site->get<std::string>()};
}

OnboardSetting effective_onboard_setting(const RemoteSetting& remote) {
    OnboardSetting out;
    if (remote.enabled) {
        const std::string_view bind_text = text::is_blank(remote.bind) ? std::string_view("1") : remote.bind;
        OnboardBind b = parse_onboard_setting(bind_text);
        if (auto* bound = std::get_if<onboard::Bind>(&b)) {
            out.bind = bound->addr;
        } else if (auto* bad = std::get_if<onboard::Invalid>(&b)) {
            QX_ERROR(log::kLocalStatusLogTarget, "Remote onboard-page bind invalid — staying OFF",
                     {"event", "collector.local_status_bind_failed"}, {"error", bad->message});
        }
    }
    // The site name is taken even when the page is off or the bind is invalid.
    if (!text::is_blank(remote.site_name)) out.site_name = remote.site_name;
    return out;
}

}  // namespace qx::collector
