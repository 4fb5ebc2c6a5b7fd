/*
 * Finds the site's public address and its carrier over HTTP(S) and records them in the
 * ConnectionState. LinkClient wraps one curl easy handle, configured once with no proxy, timeouts,
 * TLS checks, http/https only and a capped body sink, and optionally pinned to an interface.
 * RequestBudget gives each request the lesser of 4 s and what remains of the sample's budget.
 * run_identity_rungs picks the bound or the shared client and asks fetch_public_ip for the
 * address. Only when the address moved, or the known carrier has no ASN, does it call
 * lookup_carrier, whose JSON answers carrier_from_json reads and split_org_text and
 * clean_carrier_name tidy.
 */
#include "source/network/public_identity.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include <curl/curl.h>

#include "core/http_client/curl.hpp"
#include "core/json.hpp"
#include "core/log/log.hpp"
#include "core/log/said_once.hpp"
#include "core/text.hpp"
#include "source/network/failover.hpp"

namespace qx {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{3'000};
constexpr std::chrono::milliseconds kRequestTimeout{4'000};
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxName = 128;

// The body sink: fails the transfer once the body would pass the cap.
struct BodySink {
    std::string body;
    // write_body sets this when the cap is hit, so get can tell the cap apart from other transfer
    // failures; returning 0 from the callback makes curl abort the transfer with a write error.
    bool too_long = false;
};

// Curl's write callback receives size*count bytes per chunk, and the whole chunk is refused at the
// cap. For example, with 65,000 bytes stored, a 1,000-byte chunk gives 66,000 > 65,536, so the
// transfer aborts.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > kMaxBody) {
        sink->too_long = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// Binds each new socket to the interface by name where the system allows it;
// where it refuses (no privilege), the source address set through
// CURLOPT_INTERFACE still chooses the way out.
int bind_to_device(void* user, curl_socket_t fd, curlsocktype) {
    // user is &Impl::interface, given as CURLOPT_SOCKOPTDATA in build_bound; the length passed
    // includes the name's terminating NUL.
    const auto* iface = static_cast<const std::string*>(user);
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->c_str(), static_cast<socklen_t>(iface->size() + 1));
    return CURL_SOCKOPT_OK;
}

// Process-wide, so the public-IP warning appears once however many samples fail.
log::SaidOnce public_ip_unreachable_warned;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 10 ASCII digits and nothing else.
bool is_asn_number(std::string_view s) {
    // For example, "" and "64500a" both fail, and so does any run of 11 digits.
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// A UTF-8 sequence's length from its lead byte (1 for anything unexpected).
size_t utf8_len(unsigned char c) {
    // Continuation bytes 0x80–0xBF, like every byte below 0xC0, count as one byte.
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// The length of the sequence at the start of `s`: its lead byte's length
// when that many bytes follow as continuation bytes, else 1, so that a
// broken sequence never carries the bytes after it through unchecked.
size_t sequence_len(std::string_view s) {
    // The caller must pass a non-empty view, since s[0] is read unchecked; clean_carrier_name only
    // calls this while i < size.
    const size_t n = utf8_len(static_cast<unsigned char>(s[0]));
    // For example, a lead byte 0xE2 followed by a single byte gives n = 3 > 2, so the lead byte is
    // handled as a one-byte character.
    if (n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

const LinkEndpoints& default_link_endpoints() {
    // Built once on the first call; every caller gets a reference to the same static object.
    static const LinkEndpoints endpoints{
        "https://www.cloudflare.com/cdn-cgi/trace",
        "https://api.ipify.org/",
        "https://ipinfo.io/{ip}/json",
    };
    return endpoints;
}

// ---- LinkClient ----

struct LinkClient::Impl {
    // Taken from curl::library; ~Impl uses it to free the handle, so it must be set whenever curl
    // is, and build sets it first.
    const curl::Library* lib = nullptr;
    CURL* curl = nullptr;
    std::string interface;  // the bind interface, kept alive for the socket callback
    // Curl writes its detailed message here on failure; get clears it before each transfer so that
    // a stale message is never reported.
    char error[CURL_ERROR_SIZE] = {};
    ~Impl() {
        if (curl) lib->easy_cleanup(curl);
    }
};

namespace {

// The first option curl refuses stops configuration and returns curl's message with the code;
// build then adds context to it.
Status configure(const curl::Library& lib, CURL* c, char* error_buffer) {
    auto check = [&lib](CURLcode rc) -> Status {
        if (rc != CURLE_OK) return Error(lib.easy_strerror(rc), ErrorKind::Other, static_cast<int>(rc));
        return {};
    };
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer)));
    // No proxy at all: an explicit empty proxy overrides http_proxy,
    // https_proxy and ALL_PROXY, and "*" exempts every host besides.
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_PROXY, "")));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_NOPROXY, "*")));
    // These are only defaults, since get resets both timeouts for each request.
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()))));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count()))));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_USERAGENT, "qx-collector/link")));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L)));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)));
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https")));
    // NOSIGNAL keeps curl from using signals for its timeouts, which matters because probes of
    // other samples may run on other threads.
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L)));
    // WRITEDATA is not set here; get points it at a fresh BodySink on each call.
    QX_TRY(check(lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body)));
    return {};
}

}  // namespace

// Library lookup, handle creation and configuration can each fail, in that order. On failure the
// partly built client is destroyed, and ~Impl frees any handle already made.
Result<std::unique_ptr<LinkClient>> LinkClient::build() {
    auto lib = curl::library("The public-address lookup");
    if (!lib) return std::move(lib).error();
    // new rather than make_unique, because the constructor is private.
    std::unique_ptr<LinkClient> client(new LinkClient());
    client->impl_ = std::make_unique<Impl>();
    client->impl_->lib = *lib;
    client->impl_->curl = (*lib)->easy_init();
    if (!client->impl_->curl) return Error("Cannot create an HTTP client (curl_easy_init failed)");
    auto st = configure(**lib, client->impl_->curl, client->impl_->error);
    if (!st) return std::move(st).error().context("Cannot set up the HTTP client");
    return client;
}

Result<std::unique_ptr<LinkClient>> LinkClient::build_bound(std::string_view interface,
                                                           const std::optional<std::string>& source_ipv4) {
    std::string name(interface);
    // The name must fit in IF_NAMESIZE with its NUL and name an existing interface; an empty name
    // fails before any handle is built.
    if (name.empty() || name.size() >= IF_NAMESIZE || if_nametoindex(name.c_str()) == 0)
        return make_error("No network interface named '{}'", name);
    auto client = build();
    if (!client) return client;
    Impl& impl = *(*client)->impl_;
    // Stored in Impl before its address is handed to curl, and Impl is heap-held and never moves,
    // so the pointer stays valid for the client's life.
    impl.interface = std::move(name);
    // An unparsable source address is ignored, and the interface's own address is used instead.
    bool with_address = source_ipv4 && is_ip_address(*source_ipv4);
    // "host!" binds to the address; "if!" to the interface's own address.
    std::string local = with_address ? "host!" + *source_ipv4 : "if!" + impl.interface;
    // If curl refuses any of the three options, the whole build fails and the half-bound client is
    // dropped with the error.
    if (impl.lib->easy_setopt(impl.curl, CURLOPT_INTERFACE, local.c_str()) != CURLE_OK ||
        impl.lib->easy_setopt(impl.curl, CURLOPT_SOCKOPTFUNCTION, bind_to_device) != CURLE_OK ||
        impl.lib->easy_setopt(impl.curl, CURLOPT_SOCKOPTDATA, &impl.interface) != CURLE_OK)
        return make_error("Cannot bind the HTTP client to '{}'", impl.interface);
    (*client)->bound_ = true;
    return client;
}

LinkClient::~LinkClient() = default;

Result<HttpReply> LinkClient::get(const std::string& url, std::chrono::milliseconds timeout) {
    CURL* c = impl_->curl;
    const curl::Library& lib = *impl_->lib;
    BodySink sink;
    impl_->error[0] = '\0';
    // The caller's timeout is capped at 4 s, the connect limit is the lesser of that and 3 s, and
    // the total is at least 1 ms. For example, 8,000 ms gives connect 3,000 and total 4,000, while
    // 2,500 ms gives 2,500 for both.
    timeout = std::min(timeout, kRequestTimeout);
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeout, kConnectTimeout).count()));
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
    // The sink lives on this stack frame, used only during easy_perform; the next call repoints
    // WRITEDATA before any new transfer.
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) return curl::error(rc, nullptr);
    rc = lib.easy_perform(c);
    // Checked before rc, because hitting the cap makes curl fail with a write error; this reports
    // the cap instead.
    if (sink.too_long) return make_error("The answer is larger than {} bytes", kMaxBody);
    if (rc != CURLE_OK) return curl::error(rc, impl_->error);
    HttpReply reply;
    // Any status, including a non-2xx one, comes back as a reply; get_ok does the 2xx filtering.
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

// ---- RequestBudget ----

RequestBudget::RequestBudget(std::chrono::milliseconds total)
    : deadline_(std::chrono::steady_clock::now() + total) {}

// For example, 25 ms left gives 25 ms, 8 ms left is below kSpentBudget (10 ms) and gives none, and
// 20 s left gives 4 s.
std::optional<std::chrono::milliseconds> RequestBudget::next_timeout() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // A few milliseconds are nothing left: no answer comes that fast, and the
    // HTTP library's clock can end a request that took all that was left a
    // millisecond or so before this clock says the time is up.
    if (left < kSpentBudget) return std::nullopt;
    return std::min(left, kRequestTimeout);
}

// ---- Lists and parsers ----

std::vector<std::string> split_url_list(const std::optional<std::string>& value) {
    // For example, " a , ,b," gives ["a", "b"], and a missing value gives an empty list.
    std::vector<std::string> out;
    if (!value) return out;
    std::string_view rest = *value;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = text::trim(rest.substr(0, comma));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

const std::vector<std::string>& ip_urls() {
    // The static is initialised on the first call only, so a later change to the environment is
    // not seen.
    static const std::vector<std::string> urls = split_url_list(connection_env("IP_URLS"));
    return urls;
}

const std::vector<std::string>& asn_urls() {
    static const std::vector<std::string> urls = split_url_list(connection_env("ASN_URLS"));
    return urls;
}

std::optional<std::string> parse_trace_ip(std::string_view body) {
    while (!body.empty()) {
        size_t lf = body.find('\n');
        std::string_view line = body.substr(0, lf);
        // A body without a trailing newline still has its last line read.
        body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
        if (line.size() <= 2) continue;
        if (!line.starts_with("ip=")) continue;
        std::string_view value = text::trim(line.substr(3));
        // An empty value on the first ip= line ends the search rather than moving on to a later
        // line.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string clean_carrier_name(std::string_view text) {
    std::string out;
    // kMaxName is the most the loop below can produce.
    out.reserve(std::min(text.size(), kMaxName));
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t n = sequence_len(text.substr(i));
        // Stops before a character that would pass 128 bytes, so the cut never splits a sequence.
        // For example, with 127 bytes kept, a 2-byte character ends the name.
        if (out.size() + n > kMaxName) break;
        if (n == 1) {
            // ASCII controls and DEL become spaces; every other single byte is kept.
            out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            out += ' ';  // a C1 control character
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::pair<std::string, std::string> split_org_text(std::string_view text) {
    std::string_view t = text::trim(text);
    // "AS" alone gives an empty digit run, which fails is_asn_number, so the whole text becomes
    // the name with an empty ASN.
    if (t.size() >= 2 && t.starts_with("AS")) {
        size_t end = 2;
        while (end < t.size() && is_ascii_digit(t[end])) ++end;
        std::string_view digits = t.substr(2, end - 2);
        if (is_asn_number(digits))
            return {std::string(t.substr(0, end)), clean_carrier_name(text::trim(t.substr(end)))};
    }
    return {std::string(), clean_carrier_name(t)};
}

bool is_ip_address(std::string_view text) {
    // Longer text cannot be an address, and the length check also bounds the copy made for the
    // NUL-terminated string inet_pton needs.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    std::string s(text);
    // Sized for the larger IPv6 form, so either family fits.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::pair<std::string, std::string>> carrier_from_json(std::string_view body,
                                                                     bool members_beyond_org) {
    auto parsed = json::parse_strict(body);
    // A body that fails parse_strict, is not an object or is an empty object gives none before any
    // member is read.
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    const json::Value& obj = *parsed;
    // A member that is missing or not a string counts as absent.
    auto string_member = [&](std::string_view key) -> const std::string* {
        const json::Value* v = json::find(obj, key);
        return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
    };
    if (const std::string* org = string_member("org")) {
        auto split = split_org_text(*org);
        // An org without an ASN prefix is passed over; the other members are consulted only when
        // members_beyond_org is set.
        if (!split.first.empty()) return split;
    }
    if (!members_beyond_org) return std::nullopt;
    if (const std::string* as = string_member("as")) {
        auto [asn, name] = split_org_text(*as);
        if (!asn.empty()) {
            if (name.empty()) {
                // isp fills the name only when the as text had no name after its number.
                const std::string* isp = string_member("isp");
                name = isp ? clean_carrier_name(*isp) : std::string();
            }
            return std::pair{std::move(asn), std::move(name)};
        }
    }
    if (const std::string* asn = string_member("asn"); asn && !asn->empty()) {
        std::string_view a = *asn;
        // Accepts "64500" or "AS64500" and returns it as given, so the ASN may come back with or
        // without the prefix.
        bool valid = is_asn_number(a) || (a.starts_with("AS") && is_asn_number(a.substr(2)));
        if (valid) {
            const std::string* name = string_member("name");
            return std::pair{*asn, name ? clean_carrier_name(*name) : std::string()};
        }
    }
    return std::nullopt;
}

// ---- Rungs ----

namespace {

// A 2xx answer's body, or none (the failure is only a reason to move on).
std::optional<std::string> get_ok(LinkClient& client, const std::string& url, const RequestBudget& budget) {
    auto timeout = budget.next_timeout();
    // An exhausted budget skips the request entirely, so the remaining endpoints cost no time.
    if (!timeout) return std::nullopt;
    auto reply = client.get(url, *timeout);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    return std::move(reply->body);
}

enum class AnswerForm { Trace, Bare, Either };

// The address an answer holds, when it is in full an address: its ip= line
// (Trace), its whole trimmed text (Bare), or the line, else the text (Either).
std::optional<std::string> address_in(std::string_view body, AnswerForm form) {
    std::optional<std::string> candidate;
    // Either tries the ip= line first and falls back to the whole trimmed body only when there is
    // no such line; an ip= line holding a non-address is not retried as bare text.
    if (form != AnswerForm::Bare) candidate = parse_trace_ip(body);
    if (!candidate && form != AnswerForm::Trace) candidate = std::string(text::trim(body));
    if (candidate && is_ip_address(*candidate)) return candidate;
    return std::nullopt;
}

std::string replace_all(std::string_view templ, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t hit = templ.find(from, pos);
        // When hit is npos, hit - pos wraps to a huge count, and substr then takes the rest of the
        // template.
        out.append(templ.substr(pos, hit - pos));
        if (hit == std::string_view::npos) break;
        out.append(to);
        pos = hit + from.size();
    }
    return out;
}

}  // namespace

std::optional<std::string> fetch_public_ip(LinkClient& client, std::span<const std::string> urls,
                                           const LinkEndpoints& endpoints, const RequestBudget& budget) {
    // A configured list replaces the defaults entirely: when none of its URLs answers with an
    // address, the defaults are not tried.
    if (!urls.empty()) {
        for (const auto& url : urls) {
            auto body = get_ok(client, url, budget);
            if (!body) continue;
            if (auto ip = address_in(*body, AnswerForm::Either)) return ip;
        }
        return std::nullopt;
    }
    if (auto body = get_ok(client, endpoints.trace_url, budget))
        if (auto ip = address_in(*body, AnswerForm::Trace)) return ip;
    if (auto body = get_ok(client, endpoints.echo_url, budget))
        if (auto ip = address_in(*body, AnswerForm::Bare)) return ip;
    return std::nullopt;
}

std::pair<std::string, std::string> lookup_carrier(LinkClient& client, std::span<const std::string> templates,
                                                   const LinkEndpoints& endpoints, std::string_view ip,
                                                   const RequestBudget& budget) {
    // Configured templates accept the as and asn members too; the default template is read for org
    // alone.
    if (!templates.empty()) {
        for (const auto& templ : templates) {
            auto body = get_ok(client, replace_all(templ, "{ip}", ip), budget);
            if (!body) continue;
            if (auto found = carrier_from_json(*body, true)) return *found;
        }
        return {};
    }
    if (auto body = get_ok(client, replace_all(endpoints.carrier_url_template, "{ip}", ip), budget))
        if (auto found = carrier_from_json(*body, false)) return *found;
    return {};
}

void warn_public_ip_unreachable() {
    if (public_ip_unreachable_warned.first())
        QX_WARN(kConnectionTarget,
                "Public-IP lookup failed — keeping last carrier; if this network blocks the default endpoints, set "
                "QX_CONNECTION_IP_URLS (and QX_CONNECTION_ASN_URLS)",
                {"event", "connection.public_ip_unreachable"});
}

void run_identity_rungs(ConnectionState& state, LinkClient& shared, const IdentityCheck& check,
                        const IdentityEndpoints& endpoints) {
    std::unique_ptr<LinkClient> bound;
    // Under a VPN, a bound client is built afresh on each call and dropped on return; if the build
    // fails, the shared client is used instead.
    if (check.via_vpn && check.bind_interface) {
        auto built = LinkClient::build_bound(*check.bind_interface, check.bind_ipv4);
        if (built) bound = std::move(*built);
    }
    LinkClient& client = bound ? *bound : shared;
    QX_DEBUG(kConnectionTarget, "link rung2: fetching public IP", {"via_vpn", check.via_vpn},
             {"bound", bound != nullptr});

    // One budget covers both the address fetch and the carrier lookup, so a slow fetch shortens
    // the time left for the lookup.
    RequestBudget budget(endpoints.budget);
    auto ip = fetch_public_ip(client, endpoints.ip_urls, *endpoints.defaults, budget);
    // Without an address, carrier and carrier_checked_ms stay as they were.
    if (!ip) {
        warn_public_ip_unreachable();
        QX_DEBUG(kConnectionTarget, "link rung2: public IP fetch failed — keeping last carrier");
        return;
    }
    // For the same address with a known ASN, only the check time advances; a carrier whose ASN is
    // empty is looked up again even at the same address.
    if (state.carrier && state.carrier->public_ip == *ip && !state.carrier->asn.empty()) {
        state.carrier_checked_ms = check.now_ms;
        QX_DEBUG(kConnectionTarget, "link rung2: IP unchanged → reuse carrier, no ASN lookup", {"public_ip", *ip});
        return;
    }
    std::string was = state.carrier ? state.carrier->public_ip : std::string();
    QX_DEBUG(kConnectionTarget, "link rung3: IP moved → ASN lookup", {"public_ip", *ip}, {"was", was});

    auto [asn, name] = lookup_carrier(client, endpoints.asn_urls, *endpoints.defaults, *ip, budget);
    std::string resolved = asn.empty() ? std::string("unresolved") : asn + " " + name;
    QX_DEBUG(kConnectionTarget, "link rung3: lookup done", {"public_ip", *ip}, {"resolved", resolved});
    std::string previous = state.carrier ? state.carrier->asn : std::string();
    // Logged only when the ASN changes; a change of name alone is stored without a log.
    if (asn != previous)
        QX_INFO(kConnectionTarget, "link carrier changed", {"from", previous},
                {"to", asn.empty() ? std::string("unknown") : resolved}, {"via_vpn", check.via_vpn});
    // A failed lookup still replaces the carrier with the new address and an empty ASN and name,
    // so the next sample at that address looks it up again.
    state.carrier = CarrierInfo{std::move(asn), std::move(name), std::move(*ip)};
    state.carrier_checked_ms = check.now_ms;
}

}  // namespace qx
