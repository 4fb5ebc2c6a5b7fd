// The public identity of the link: the site's public IP address, fetched
// from outside HTTP(S) endpoints, and the carrier (ASN and name) that
// address belongs to. These are rungs 2 and 3 of the connection source's
// link ladder; they run only when the link check decides so.
//
// Every answer is outside input: an endpoint counts only with a 2xx status,
// a body of at most 64 KiB and a usable content (an address that parses in
// full, an ASN of "AS" and 1 to 10 digits); a carrier name is cleaned of
// control characters and cut to 128 bytes. No proxy is ever used and
// redirects are not followed.
//
// Thread contract: a LinkClient is used by one thread at a time (the sample
// that owns it). The endpoint lists and the one-time warning are
// process-wide and initialised once, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "source/network/connection_state.hpp"

namespace qx {

// The endpoints asked when no list is configured: a trace endpoint answering
// key=value lines, an echo endpoint answering the bare address, and a
// carrier template with "{ip}" in its path.
struct LinkEndpoints {
    std::string trace_url;
    std::string echo_url;
    std::string carrier_url_template;
};
const LinkEndpoints& default_link_endpoints();

// One answer: the status and the body.
struct HttpReply {
    long status = 0;
    std::string body;
};

// An HTTP client for the identity requests: no proxy, 3 s to connect, 4 s
// per request, User-Agent "qx-collector/link", no redirects, TLS checked,
// http and https only. It keeps its idle connections between requests.
class LinkClient {
public:
    // The shared client.
    static Result<std::unique_ptr<LinkClient>> build();
    // A client whose sockets leave through `interface` (by name) and, when
    // `source_ipv4` parses as an address, from that address. An interface
    // that does not exist fails the build.
    static Result<std::unique_ptr<LinkClient>> build_bound(std::string_view interface,
                                                          const std::optional<std::string>& source_ipv4);
    ~LinkClient();
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    // GET `url` within `timeout` (at most the 4 s of every request). A
    // transport error, timeout or a body over 64 KiB is an error; any status
    // is a reply.
    Result<HttpReply> get(const std::string& url, std::chrono::milliseconds timeout);

    bool bound() const { return bound_; }

private:
    LinkClient() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool bound_ = false;
};

// The time rungs 2 and 3 of one sample may spend asking; once it is used up
// the remaining endpoints count as failed.
class RequestBudget {
public:
    explicit RequestBudget(std::chrono::milliseconds total);
    // The timeout of the next request: the per-request 4 s, or what is left
    // when less; none when nothing, or less than kSpentBudget, is left.
    std::optional<std::chrono::milliseconds> next_timeout() const;

private:
    std::chrono::steady_clock::time_point deadline_;
};
inline constexpr std::chrono::milliseconds kIdentityBudget{30'000};
inline constexpr std::chrono::milliseconds kSpentBudget{10};

// QX_CONNECTION_IP_URLS / QX_CONNECTION_ASN_URLS (or the QX_LINK_ twins),
// split at ",", trimmed, empty pieces dropped; read once per process.
const std::vector<std::string>& ip_urls();
const std::vector<std::string>& asn_urls();
std::vector<std::string> split_url_list(const std::optional<std::string>& value);

// The first line beginning with "ip=" (lines of two bytes or fewer skipped),
// the rest trimmed; none when there is no such line or it is empty.
std::optional<std::string> parse_trace_ip(std::string_view body);

// "AS64500 Example Carrier" → ("AS64500", "Example Carrier"); text not
// beginning with "AS" and 1 to 10 digits → ("", the trimmed text). The name
// is cleaned (clean_carrier_name).
std::pair<std::string, std::string> split_org_text(std::string_view text);

// Control characters replaced by a space, cut to 128 bytes at a character
// boundary.
std::string clean_carrier_name(std::string_view text);

// True when `text` is in full an IPv4 or IPv6 address.
bool is_ip_address(std::string_view text);

// The public address: the configured list in order, else the trace then the
// echo endpoint; the first 2xx answer holding an address wins.
std::optional<std::string> fetch_public_ip(LinkClient& client, std::span<const std::string> urls,
                                           const LinkEndpoints& endpoints, const RequestBudget& budget);

// The carrier of `ip`: (asn, name), both empty when no endpoint told.
std::pair<std::string, std::string> lookup_carrier(LinkClient& client, std::span<const std::string> templates,
                                                   const LinkEndpoints& endpoints, std::string_view ip,
                                                   const RequestBudget& budget);

// The carrier of a JSON body, or none: "org", then "as" (with "isp"), then
// "asn" (with "name"); `members_beyond_org` false consults "org" alone.
std::optional<std::pair<std::string, std::string>> carrier_from_json(std::string_view body, bool members_beyond_org);

// Logs the public-IP warning the first time in the process.
void warn_public_ip_unreachable();

// What rungs 2 and 3 are given by the sample.
struct IdentityCheck {
    bool via_vpn = false;
    std::optional<std::string> bind_interface;
    std::optional<std::string> bind_ipv4;
    int64_t now_ms = 0;
};

// Where rungs 2 and 3 send their requests.
struct IdentityEndpoints {
    std::span<const std::string> ip_urls;
    std::span<const std::string> asn_urls;
    const LinkEndpoints* defaults = &default_link_endpoints();
    std::chrono::milliseconds budget = kIdentityBudget;
};

// Rungs 2 and 3: choose the client (bound to the uplink under a VPN), fetch
// the public address and, when it moved or the carrier is unresolved, look
// the carrier up. Changes only `carrier` and `carrier_checked_ms`; never fails.
void run_identity_rungs(ConnectionState& state, LinkClient& shared, const IdentityCheck& check,
                        const IdentityEndpoints& endpoints);

}  // namespace qx
