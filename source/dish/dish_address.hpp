// Where the dish and the site router are: the dish address (an operator's
// free-form text normalised to scheme://host:port), the router address and
// the network interface their connections are bound to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx {

inline constexpr std::string_view kDefaultDishAddr = "http://192.168.100.1:9200";
inline constexpr std::string_view kDefaultRouterAddr = "http://192.168.1.1:9000";
inline constexpr uint16_t kDefaultDishPort = 9200;

// The parts of an address text read as an RFC 3986 URI,
// scheme:[//authority]path[?query][#fragment]; the views point into the text.
struct DishUri {
    std::string_view scheme;
    bool has_authority = false;
    bool has_userinfo = false;  // a user name (and password) before the host
    std::string_view host;  // an IPv6 literal keeps its brackets
    std::optional<uint16_t> port;
};

// Reads `text` as a URI, verbatim; the error says what is wrong with it.
Result<DishUri> parse_dish_uri(std::string_view text);

// The address as a dish channel reads it (verbatim): its parts, or
// "invalid terminal address {address, redacted}" over parse_dish_uri's error.
Result<DishUri> read_dish_address(std::string_view address);

// QX_STARLINK_ADDR when set and not blank, else `configured` when not blank,
// else the default; the chosen text normalised as parse_dish_address does
// (user information dropped, not refused), or kept as it is when it does
// not parse. Never fails; contacts nothing.
std::string resolve_dish_address(const std::optional<std::string>& configured);

// Why the starlink source asks no dish: the address resolve_dish_address
// chooses is no address a dish channel can be made to. Names the setting
// it came from (QX_STARLINK_ADDR or starlink_addr) and read_dish_address's
// error; none when a channel can be made.
std::optional<std::string> dish_address_unusable(const std::optional<std::string>& configured);

// The normalised form of an operator's dish address: the scheme as written
// (http when none), the host (an IPv6 literal in brackets) and the port
// written out (9200 when none, whatever the scheme). Path, query and
// fragment are dropped. User information is refused, the password not
// quoted: the dish's API takes no user name or password.
Result<std::string> parse_dish_address(std::string_view input);

// QX_ROUTER_ADDR verbatim when set (even empty), else the default.
std::string router_address();

// QX_STARLINK_BIND_INTERFACE when set and not empty.
std::optional<std::string> dish_bind_interface();

}  // namespace qx
