/*
 * Tests the onboard status page server: its static scripts and icon, exact path matching, the
 * site-network address guard, and its logs. serve_onboard_page takes an optional OnboardServer
 * slot, a setting and the collector state. It starts, moves or stops the server in that slot, and
 * it publishes the bound address in onboard_bound. An empty OnboardSetting stops it, and
 * start_onboard_page makes the server follow each published onboard_setting. Tests use either
 * ServedOnboard or ServerFixture, whose LogCapture lets them check the exact start, stop,
 * bind-failure and refusal messages.
 */
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "collector/pages/onboard/onboard_server.hpp"
#include "collector/state/onboard_setting.hpp"
#include "collector/state/state.hpp"
#include "source/dish/starlink_schema.hpp"
#include "tests/support/collect_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/onboard_seed.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using test::LogCapture;

// Cuts the answer at its first CRLF so only the status line is compared. If there is no CRLF, find
// returns npos and the whole answer is kept.
std::string served_status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Reads the file whole in binary mode so it compares byte for byte with the served body. A file
// that cannot be opened gives an empty string.
std::string served_file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OnboardStatic, ScriptsPageAndPaths) {
    test::ServedOnboard s;
    ASSERT_TRUE(s.server);
    auto cli = s.client();
    const std::string npm = served_file_bytes(std::filesystem::path(QX_SOURCE_DIR) / "node_modules/htmx.org/dist/htmx.min.js");
    // Pins the size of the htmx build the page serves, so a changed dependency fails here before
    // the body comparisons below.
    ASSERT_EQ(npm.size(), 35'030u);
    struct Case {
        std::string path;
        std::string type;
        std::string body;  // empty: not compared
    };
    const Case cases[] = {
        {"/static/htmx.js", "text/javascript; charset=utf-8", npm},
        {"/static/htmx.js?v=1", "text/javascript; charset=utf-8", npm},
        {"/static/local-status.js", "text/javascript; charset=utf-8",
         served_file_bytes(std::filesystem::path(QX_SOURCE_DIR) / "assets/local-status.js")},
        {"/", "text/html; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        // The browser's usual encodings: the scripts still come as they are.
        auto r = cli.Get(c.path, httplib::Headers{{"Accept-Encoding", "identity"}});
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
        // There must be exactly one Content-Type header, so a handler's own type must not be added
        // on top of a default one.
        EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u) << c.path;
        // None of these paths may send caching or validator headers.
        for (const char* h : {"Cache-Control", "ETag", "Last-Modified", "Expires"})
            EXPECT_FALSE(r->has_header(h)) << c.path << " " << h;
        // Using == inside EXPECT_TRUE makes a mismatch report only the path, not two whole script
        // bodies.
        if (!c.body.empty()) EXPECT_TRUE(r->body == c.body) << c.path;
    }
    // Even when the client accepts gzip, deflate and br, the script comes unencoded and
    // byte-identical to the file.
    auto r = cli.Get("/static/htmx.js", httplib::Headers{{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_TRUE(r->body == npm);

    // Paths sent exactly as written.
    for (std::string path : {"/static/htmxAjs", "/static/htmx.js/", "/static/%2e%2e/static/htmx.js",
                             "/static/../static/htmx.js", "/static/local-statusAjs", "/static/", "/static/htmx.JS",
                             "//static/htmx.js", "/index.html", "/favicon.ico/", "/static/favicon.ico"}) {
        // Each near miss must get 404: an encoded or plain dot segment, a trailing slash, a
        // changed letter or case, a doubled slash, or an unknown file.
        const std::string answer =
            test::raw_exchange(s.port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(served_status_line(answer), "HTTP/1.1 404 Not Found") << path;
    }
}

// A browser asks for /favicon.ico on every load: no content, kept for a
// day, not a 404 it logs as an error.
TEST(OnboardStatic, IconIsNoContentKeptForADay) {
    test::ServedOnboard s;
    ASSERT_TRUE(s.server);
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const std::string answer = test::raw_exchange(
            s.port, std::string(method) + " /favicon.ico HTTP/1.1\r\nHost: 10.0.0.2:9210\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(served_status_line(answer), "HTTP/1.1 204 No Content");
        // The head runs through the blank line, and +4 keeps the CRLFCRLF in it.
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
        EXPECT_NE(head.find("\r\nCache-Control: max-age=86400\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
        // The answer ends where the head ends, for HEAD and for GET alike.
        EXPECT_EQ(answer.size(), head.size()) << "a body after the head";
    }
}

// Pages being made wait on a busy store on every request thread: the page's
// scripts and its icon, which need no store, come meanwhile, so that a page
// loaded while other addresses keep every thread busy still comes to life.
TEST(OnboardStatic, ScriptsAndIconComeWhilePagesWaitOnABusyStore) {
    test::ServedOnboard s;
    ASSERT_TRUE(s.server);
    std::vector<fs::UniqueFd> pages;
    {
        // Holding the store lock for the whole block keeps every page request blocked until the
        // block ends.
        auto store = s.state->store.lock();
        for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
            pages.push_back(test::tcp_connect(s.port, {.from = from}));
            ASSERT_TRUE(pages.back());
            ASSERT_TRUE(test::send_all(pages.back().get(), test::get_request("/partial")));
        }
        // Both read: each has one of the two request threads, waiting for the store.
        ASSERT_TRUE(test::eventually([&] { return s.server->server->serving() == 2; }));
        const std::pair<const char*, int> parts[] = {
            {"/static/htmx.js", 200}, {"/static/local-status.js", 200}, {"/favicon.ico", 204}};
        for (const auto& [path, status] : parts) {
            // Each of these is a new connection and must be answered while the lock is still held.
            const test::HttpAnswer a = test::http_exchange(s.port, test::get_request(path));
            EXPECT_EQ(a.status, status) << path << " while the store was busy: " << a.head;
        }
    }
    // Once the block ends and the lock is released, each blocked page must finish with 200 within
    // 20 s.
    for (auto& page : pages)
        EXPECT_EQ(test::parse_answer(test::read_until_closed(page.get(), std::chrono::seconds(20))).status, 200) << "a page once the store was free";
}

TEST(OnboardGuard, AddressTable) {
    // Accepted: private IPv4 ranges, link-local, loopback, IPv6 unique-local and link-local, an
    // IPv4-mapped private address and a scoped link-local address.
    for (std::string_view ok : {"192.168.1.7", "10.2.3.4", "172.31.0.1", "169.254.1.1", "127.0.0.1", "::1", "fe80::1",
                                "fd00::5", "::ffff:192.168.1.7", "fe80::1%2"})
        EXPECT_TRUE(is_site_network_peer(ok)) << ok;
    // Refused: an address just past 172.16/12, shared address space, a public address, the IPv6
    // documentation prefix, the unspecified address, a mapped public address and the empty string.
    for (std::string_view bad : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "::", "::ffff:8.8.8.8", ""})
        EXPECT_FALSE(is_site_network_peer(bad)) << bad;
}

// Gives each test a harness with a data directory and the starlink domain, a log capture, and the
// server slot that serve_onboard_page fills or empties.
struct ServerFixture {
    test::CollectHarness h;
    LogCapture log;
    std::optional<OnboardServer> server;
    ServerFixture() {
        h.state->data_dir = h.dir.path();
        h.add(starlink_schema(), std::nullopt);
    }
    ~ServerFixture() { server.reset(); }
    // Builds a setting with the given bind address and no site name.
    OnboardSetting at(std::string ip, uint16_t port) { return OnboardSetting{SocketAddress{ip, port}, std::nullopt}; }
};

// The start's log says where the page serves: a loopback address is this
// machine only, any other (every interface included) the site network.
TEST(OnboardServerTest, TheStartSaysWhereThePageServes) {
    const std::string here = "Onboard status page serving on this machine only";
    const std::string site = "Onboard status page serving on the site network";
    struct Case {
        const char* ip;
        const std::string& message;
    } cases[] = {
        {"127.0.0.1", here}, {"127.0.0.2", here},     {"::1", here},         {"::ffff:127.0.0.1", here},
        {"0.0.0.0", site},   {"::", site},            {"192.168.1.5", site}, {"10.0.0.1", site},
        {"fe80::1%2", site}, {"128.0.0.1", site},     {"::2", site},
    };
    for (const Case& c : cases) EXPECT_EQ(onboard_serving_message(SocketAddress{c.ip, 9210}), c.message) << c.ip;
}

TEST(OnboardServerTest, PortZeroPartialAndNotFound) {
    ServerFixture f;
    // Port 0 lets the kernel choose the port. The actual port is then read from local_addr.
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const uint16_t port = f.server->local_addr.port;
    EXPECT_NE(port, 0);
    auto started = f.log.with_message("Onboard status page serving on this machine only");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("bind"), fmt::format("127.0.0.1:{}", port));
    // onboard_bound publishes the address really bound, chosen port included.
    EXPECT_EQ(f.h.state->onboard_bound.current().first, f.server->local_addr);

    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/partial");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("data-verdict=\"no_recent\""), std::string::npos);
    r = cli.Get("/nothing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    // An unknown path gets 404 with an empty body.
    EXPECT_EQ(r->body, "");
}

// The site reaches the page by whatever name its network gives the
// collector, or through a forwarded port: every name is served alike, and
// none is logged as a refusal.
TEST(OnboardServerTest, EveryHostTheSiteReachesThePageByIsServed) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const uint16_t port = f.server->local_addr.port;
    // Clears the start's log so that only what the requests log is checked below.
    f.log.clear();
    const std::string hosts[] = {
        "collector.lan:9210", "vm.home.arpa",     "vm.localdomain", "vm.fritz.box",     "localhost.",
        "COLLECTOR.Lan",      "192.168.1.5:8080", "[fd00::5]:8080", "[fe80::1%25eth0]", "h\xc3\xa9.lan",
        "page.example",
    };
    // The hosts include ports, a bracketed IPv6 address with a zone, uppercase letters, a trailing
    // dot and a UTF-8 name. Each must be served on all three paths.
    for (const auto& host : hosts) {
        for (const std::string path : {"/", "/partial", "/api/ping"}) {
            const auto a = test::http_exchange(
                port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(a.status, path == "/api/ping" ? 204 : 200) << host << " " << path << "\n" << a.body;
        }
    }
    // No Host value may cause a warning or an error.
    for (const auto& e : f.log.events())
        EXPECT_TRUE(e.level == "DEBUG" || e.level == "INFO") << e.level << ": " << e.message;
}

TEST(OnboardServerTest, RebindStopsFirstSiteNameAloneKeepsAndTakenAddressFails) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    const SocketAddress first = f.server->bind;
    f.log.clear();
    OnboardSetting renamed{first, std::string("New")};
    serve_onboard_page(f.server, renamed, f.h.state);
    // Keeping the same bind and changing only the site name logs nothing, so no stop or restart
    // took place.
    EXPECT_TRUE(f.log.events().empty());
    const uint16_t taken = f.server->local_addr.port;

    // A new address stops the old server first and logs it, then starts and logs the new one.
    serve_onboard_page(f.server, f.at("127.0.0.2", 0), f.h.state);
    auto events = f.log.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Onboard status page stopped");
    EXPECT_EQ(events[0].field("bind"), fmt::format("127.0.0.1:{}", taken));
    EXPECT_EQ(events[1].message, "Onboard status page serving on this machine only");

    // A port another listener holds.
    ServerFixture other;
    serve_onboard_page(other.server, other.at("127.0.0.2", f.server->local_addr.port), other.h.state);
    EXPECT_FALSE(other.server);
    auto failed = other.log.with_message("Onboard status page could not bind — staying OFF");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("bind"), fmt::format("127.0.0.2:{}", f.server->local_addr.port));
}

TEST(OnboardServerTest, StopsWithAKeepAliveConnectionOpen) {
    ServerFixture f;
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    httplib::Client cli("127.0.0.1", f.server->local_addr.port);
    cli.set_keep_alive(true);
    ASSERT_TRUE(cli.Get("/partial"));
    const auto t0 = std::chrono::steady_clock::now();
    // An empty setting stops the server, and the time the stop takes is measured from here.
    serve_onboard_page(f.server, OnboardSetting{}, f.h.state);
    // An idle keep-alive connection holds its worker for at most the 1 s
    // keep-alive wait, not until its 10 s header deadline; the rest is room
    // for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_FALSE(f.server);
    // Stopping also clears the published bound address.
    EXPECT_EQ(f.h.state->onboard_bound.current().first, std::nullopt);
}

// The daemon's page follows each setting published after its start, as a
// fleet command publishes it, and is moved or stopped before the publish
// returns.
TEST(OnboardServerTest, TheStartedPageFollowsEachPublishedSetting) {
    ServerFixture f;
    auto& state = *f.h.state;
    // With local_status off, start_onboard_page binds nothing until a setting is published.
    state.config.local_status = "off";
    start_onboard_page(f.h.state);
    EXPECT_EQ(state.onboard_bound.current().first, std::nullopt);
    for (const std::string ip : {"127.0.0.1", "127.0.0.2"}) {
        // The bound address is checked right after publish with no waiting, because publish
        // returns only after the page has moved.
        state.onboard_setting.publish(f.at(ip, 0));
        const auto bound = state.onboard_bound.current().first;
        ASSERT_TRUE(bound) << ip;
        EXPECT_EQ(bound->ip, ip);
        httplib::Client cli(ip, bound->port);
        const auto r = cli.Get("/api/ping");
        ASSERT_TRUE(r) << ip;
        EXPECT_EQ(r->status, 204);
    }
    const auto last = state.onboard_bound.current().first;
    state.onboard_setting.publish(OnboardSetting{});
    EXPECT_EQ(state.onboard_bound.current().first, std::nullopt);
    httplib::Client gone(last->ip, last->port);
    // Once the page is off, a connection to its last address must fail.
    EXPECT_FALSE(gone.Get("/api/ping")) << "the page still answers after it was turned off";
}

TEST(OnboardServerTest, IdlePageRunsOneIoThreadAndItsRequestThreadsFromTheFirstRequest) {
    ServerFixture f;
    // Takes the counts before the start, because other servers in the process may run threads with
    // the same names.
    const size_t workers = test::threads_named("qx-http"), io = test::threads_named("qx-http-io");
    serve_onboard_page(f.server, f.at("127.0.0.1", 0), f.h.state);
    ASSERT_TRUE(f.server);
    EXPECT_TRUE(test::eventually([&] { return test::threads_named("qx-http-io") >= io + 1; }))
        << "waited 10 s for the page's I/O thread";
    EXPECT_EQ(test::threads_named("qx-http-io"), io + 1) << "I/O threads the page added";
    // A page that has received no request holds no request threads.
    EXPECT_EQ(test::threads_named("qx-http"), workers) << "request threads a page nobody opened holds";
    httplib::Client cli("127.0.0.1", f.server->local_addr.port);
    const auto r = cli.Get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    // A thread takes its name once it runs.
    EXPECT_TRUE(test::eventually([&] { return test::threads_named("qx-http") >= workers + 2; }))
        << "waited 10 s for the page's request threads";
    // The first request adds exactly two request threads, the same two the busy-store test fills.
    EXPECT_EQ(test::threads_named("qx-http"), workers + 2) << "request threads the page added at its first request";
    EXPECT_EQ(test::threads_named("qx-http-io"), io + 1) << "I/O threads the page added";
}

// A peer outside the site ranges: inside a namespace, a veth link holds
// 198.51.100.1/24 and the client connects from it.
TEST(OnboardServerTest, NonSitePeerGets403AndOneWarning) {
    // Skips when this machine cannot create a network namespace.
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    // The lambda runs inside a new namespace, and its return value becomes the exit code. Codes 10
    // to 15 name the step that failed.
    auto r = test::run_in_netns([] {
        // 125 means the link could not be set up, and the test is then skipped instead of failed.
        if (!test::add_veth("qxv0", "198.51.100.1/24")) return 125;
        ServerFixture f;
        // Binding the wildcard address makes the server reachable on the veth address.
        serve_onboard_page(f.server, f.at("0.0.0.0", 0), f.h.state);
        if (!f.server) return 10;
        httplib::Client cli("198.51.100.1", f.server->local_addr.port);
        // All four requests get 403, even the icon (normally 204) and the unknown path (normally
        // 404), so the refusal comes before routing.
        for (const char* path : {"/partial", "/partial", "/favicon.ico", "/nothing"}) {
            auto res = cli.Get(path);
            if (!res) return 11;
            if (res->status != 403) return 12;
            if (res->body != "This page is only available on the site network.\n" || res->body.size() != 49) return 13;
        }
        auto warned = f.log.with_message("Onboard status request refused — non-local source");
        // Four refused requests log only one warning.
        if (warned.size() != 1) return 14;
        if (warned[0].field("source") != "198.51.100.1") return 15;
        return 0;
    });
    if (r.exited && r.exit_code == 125) GTEST_SKIP() << "the namespace could not be set up: " << r.err;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace qx::collector
