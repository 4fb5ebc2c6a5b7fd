// The onboard page's setting: the address and setting types the state holds;
// the parser of its text shared by the local override, the fleet-pushed
// setting and the setup page; the fleet's setting as stored in
// <data_dir>/local_status.json; and the effective setting made from it.
//
// Thread contract: pure functions and whole-file reads, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qx::collector {

struct SocketAddress {
    std::string ip;
    uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// The effective setting of the onboard page; no bind means off.
struct OnboardSetting {
    std::optional<SocketAddress> bind;
    std::optional<std::string> site_name;
    bool operator==(const OnboardSetting&) const = default;
};

inline constexpr uint16_t kOnboardPort = 9210;

namespace onboard {
struct Bind {
    SocketAddress addr;
};
struct Off {};
struct Invalid {
    std::string message;
};
}  // namespace onboard

using OnboardBind = std::variant<onboard::Bind, onboard::Off, onboard::Invalid>;

// The fleet's setting as received and persisted.
struct RemoteSetting {
    bool enabled = false;
    std::string bind;
    std::string site_name;
    bool operator==(const RemoteSetting&) const = default;
};

// A socket address parsed here holds the address in its usual text form (an
// IPv6 scope id as "%<n>"); the IP is unspecified for 0.0.0.0 and ::.
bool is_unspecified(const SocketAddress& addr);
// "1.2.3.4:9210" or "[::1]:9210".
std::string socket_address_text(const SocketAddress& addr);

// Switch words (any case): "", "0", "off", "false" give Off; "1", "on",
// "yes", "true" give 0.0.0.0:9210. Otherwise an IPv4 "a.b.c.d:port" or a
// bracketed IPv6 address (optional numeric scope id) with ":port".
OnboardBind parse_onboard_setting(std::string_view text);

// The most of local_status.json that is read.
inline constexpr size_t kRemoteSettingMaxBytes = 64 * 1024;

// <data_dir>/local_status.json.
std::filesystem::path remote_setting_path(const std::filesystem::path& data_dir);

// The setting in local_status.json: none when missing, unreadable (not a
// regular file, or larger than kRemoteSettingMaxBytes) or malformed. Logs
// nothing.
std::optional<RemoteSetting> load_remote_setting(const std::filesystem::path& data_dir);

// Disabled gives off; enabled parses the bind ("1" when blank). An invalid
// bind logs an error event and gives off.
OnboardSetting effective_onboard_setting(const RemoteSetting& remote);

}  // namespace qx::collector
