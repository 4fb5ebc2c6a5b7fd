// The gRPC client of the dish and the site router: one channel per
// DishClient over our own TCP socket, and dish_call, the one way to send a
// command to either device (unary /SpaceX.API.Device.Device/Handle) and get
// its reply back as compact JSON (source/dish/dish_proto.hpp).
//
// Thread contract: a DishClient is a cheap handle; copies share one channel
// and its address. Any number of threads may call dish_call on the same
// client at once: calls share the current connection as HTTP/2 streams. A
// connection that failed (refused, broken, or a call that ran out of time)
// is dropped and the next call makes a new one at once, without back-off; a
// device's own error status leaves it in place. dish_call blocks the calling
// thread for at most the client's request limit; it holds no lock while the
// call is on the wire. Nothing here touches the network until a call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace qx {

// Request limits of the channels' makers: the starlink source's dish
// channel and the reboot's, the ping source's router rung, and the router
// channel of the speed test and the reboot.
inline constexpr unsigned kDishRequestLimitS = 3;
inline constexpr unsigned kRouterRungRequestLimitS = 8;
inline constexpr unsigned kRouterToolRequestLimitS = 15;
// Making one TCP connection, the name lookup included.
inline constexpr std::chrono::seconds kDishConnectLimit{2};

// One address a host name resolved to.
struct DishSocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// A name lookup: the addresses of `host` (with `port` set), in the order to
// try them. The default is the system's resolver. It runs on a thread of its
// own so that the connect limit bounds it; one that overruns the limit
// finishes there unwatched.
using DishNameLookup = std::function<Result<std::vector<DishSocketAddress>>(const std::string& host, uint16_t port)>;

struct DishChannelOptions {
    // The network interface every connection is bound to (IPv4 only then).
    std::optional<std::string> bind_interface;
    unsigned request_limit_s = kDishRequestLimitS;
    DishNameLookup lookup;  // empty: the system's resolver
};

class DishClient {
public:
    struct State;
    explicit DishClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The address text the client was made from, verbatim.
    const std::string& address() const;
    unsigned request_limit_s() const;
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

// A client for the device at `address` (a URI, read as it is). Fails only
// when the text is no URI: "invalid terminal address {}", the URI reader's
// error as cause. Connects nothing.
Result<DishClient> connect_dish_channel(std::string_view address, std::optional<std::string> bind_interface,
                                        unsigned request_limit_s);
Result<DishClient> connect_dish_channel(std::string_view address, DishChannelOptions options);

// The site router for the operator tools: router_address() (QX_ROUTER_ADDR or
// the default), dish_bind_interface(), a 15 s request limit.
Result<DishClient> connect_router_channel();

// One IPv4 TCP connection to the host and port of `target` (127.0.0.1 and
// 9200 when it names none), bound to `interface` with SO_BINDTODEVICE; the
// interface is looked up afresh for every connection. The whole operation,
// name lookup included, ends by `deadline`. Errors: "no IPv4 address for dish
// host {}", "invalid interface name", "interface '{}' not found", the name
// lookup's or the operating system's error, or a timeout.
Result<fs::UniqueFd> connect_dish_socket(std::string_view target, std::string_view interface,
                                     std::chrono::steady_clock::time_point deadline,
                                     const DishNameLookup& lookup = {});

// Sends `command` (a Request member, see build_dish_request) and returns the
// reply as compact JSON. An unknown command fails with build_dish_request's
// error alone and sends nothing; every other failure has the outermost
// message "dish at {address} (set starlink_addr in collector.toml or
// QX_STARLINK_ADDR if the dish lives elsewhere; QX_STARLINK_BIND_INTERFACE if
// a VPN owns the route)" over "dish unreachable: {}", "dish request failed:
// {}" or "decode dish response". The reply's own status is not inspected.
Result<std::string> dish_call(const DishClient& client, std::string_view command);

}  // namespace qx
