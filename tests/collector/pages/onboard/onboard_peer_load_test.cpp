// The onboard page, served by its peer program as a process of its own,
// against many real connections from 127.x addresses: clients that ask for
// pages and never read the answers, on a loopback link with an Ethernet
// MTU in a network namespace of their own (loopback's 64 KiB MTU lets a
// whole answer sit in the socket buffers, which hides what a slow reader
// costs); idle connections from many addresses beside a browser-like user;
// clients asking back to back beside browser-like ones, which must keep
// their turns; fresh page loads beside a slowloris flood, which must lose
// nothing; downloads nobody reads beside another user's; and long heads
// that their clients abandon. Everyone else must stay served, and the
// server's memory and the kernel's must stay bounded.
//
// Each flood runs for a few seconds here; the QX_... variables named in
// each test make longer runs by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/onboard_peer_process.hpp"
#include "tests/support/page_load.hpp"
#include "tests/support/sanitizer.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using LoadTestClock = std::chrono::steady_clock;

constexpr uint64_t kLoadTestMiB = 1u << 20;

// The figures a run in a namespace's child prints, one "name=value" a line.
std::map<std::string, long long> load_figures(const std::string& out) {
    std::map<std::string, long long> f;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (const size_t eq = line.find('='); eq != std::string::npos && line.find(' ') == std::string::npos)
            f[line.substr(0, eq)] = std::atoll(line.c_str() + eq + 1);
    return f;
}

long long load_ms(LoadTestClock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Requests for `/` and `/partial`, as a browser without gzip sends them,
// for connections that never read their answers.
std::vector<std::string> unread_page_requests(const std::string& host) {
    return {"GET / HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n",
            "GET /partial HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n"};
}

// In a namespace whose loopback has an MTU of 1500: the onboard peer, a
// page open on a keep-alive connection from 127.0.0.250, and 20 addresses
// with 16 connections each asking for pages and never reading. For
// `seconds`, a probe from 127.0.0.251 every 500 ms and a refresh of the
// open page every second; then the figures, on standard output. Exit 125
// when the namespace's link cannot be set.
int slow_readers_in_namespace(uint64_t seconds) {
    if (!test::real_ip({"link", "set", "lo", "mtu", "1500"})) return 125;
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    if (peer.port() == 0) return 10;
    const uint64_t rss_before = test::process_resident_bytes(peer.pid());
    test::PageUser page("127.0.0.250", peer.ip(), peer.port(), 1);
    if (!page.load({"/"}, 10s)) return 11;
    test::ConnectionFlood flood(peer.ip(), peer.port(), test::peer_addresses("127.0.2.", 20), 16,
                                unread_page_requests(peer.ip()));
    test::eventually([&] { return flood.established() == flood.size(); }, 20s);
    size_t asked = 0, answered = 0, fin_wait = 0;
    std::chrono::milliseconds slowest{0};
    const auto start = LoadTestClock::now();
    for (auto at = start; at < start + std::chrono::seconds(seconds); at += 500ms) {
        std::this_thread::sleep_until(at);
        ++asked;
        const test::TimedAnswer a = test::timed_get("127.0.0.251", peer.ip(), peer.port(), "/partial", 2s);
        if (a.status == 200) {
            ++answered;
            slowest = std::max(slowest, a.took);
        }
        if (asked % 2 == 0) page.refresh("/partial", 2s);
        fin_wait = std::max(fin_wait, test::tcp_sockets_in_state(peer.port(), test::kTcpFinWait1));
    }
    std::printf("established=%zu\nflood=%zu\nprobes_asked=%zu\nprobes_answered=%zu\nslowest_probe_ms=%lld\n"
                "page_refreshes=%zu\npage_failed=%zu\npage_lost=%zu\nended_by_reset=%zu\nended_by_close=%zu\n"
                "ended_with_answer=%zu\nfin_wait1_most=%zu\nrss_before_mib=%llu\npeak_rss_mib=%llu\n",
                flood.established(), flood.size(), asked, answered, static_cast<long long>(slowest.count()),
                page.refreshes(), page.failed(), page.lost(), flood.ended_by_reset(), flood.ended_by_close(),
                flood.ended_with_answer(), fin_wait, static_cast<unsigned long long>(rss_before / kLoadTestMiB),
                static_cast<unsigned long long>(test::process_peak_resident_bytes(peer.pid()) / kLoadTestMiB));
    const test::ProcessResult done = peer.stop();
    std::printf("peer_exit=%d\n", done.timed_out ? -2 : done.exit_code);
    return 0;
}

TEST(OnboardPeerLoad, SlowReadersAtAnEthernetMtuLeaveEveryoneElseServed) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    // The flood, the peer's ends of it, and the test's own.
    if (!test::raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
    const uint64_t seconds = test::count_from_env("QX_SLOW_READER_SECONDS", 4);
    const auto t0 = LoadTestClock::now();
    const auto r = test::run_in_netns([&] { return slow_readers_in_namespace(seconds); });
    if (r.exited && r.exit_code == 125) GTEST_SKIP() << "the namespace's loopback MTU could not be set: " << r.err;
    ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal << "\n"
                                              << r.out << r.err;
    std::printf("slow readers at MTU 1500, %llu s (%lld ms in all):\n%s",
                static_cast<unsigned long long>(seconds), load_ms(LoadTestClock::now() - t0), r.out.c_str());
    auto f = load_figures(r.out);
    EXPECT_EQ(f["established"], f["flood"]) << "the flood did not come up whole";
    EXPECT_EQ(f["probes_answered"], f["probes_asked"]) << "probes from another address answered 200 within 2 s";
    EXPECT_GT(f["page_refreshes"], 0);
    EXPECT_EQ(f["page_failed"], 0) << "refreshes of the page already open failed";
    // The page serves itself in under 20 MiB; the answers the slow readers
    // leave unread may hold only a bounded share on top of that.
    if constexpr (!test::kUnderSanitizer) {
        EXPECT_LE(f["peak_rss_mib"], 60) << "the server's peak resident memory, from " << f["rss_before_mib"]
                                         << " MiB";
    }
    EXPECT_EQ(f["peer_exit"], 0);
}

// The server's ends of its connections (local address `ip`:`port`; the
// server's closed ones are orphans, which only the kernel ends).
std::vector<test::TcpSocket> server_ends(const std::string& ip, uint16_t port) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return {};
    // As the kernel prints it: the address's four bytes as they lie, read as
    // one number of this machine, and the port.
    const std::string local = fmt::format("{:08X}:{:04X}", a.s_addr, port);
    std::vector<test::TcpSocket> out = test::tcp_sockets();
    std::erase_if(out, [&](const test::TcpSocket& s) { return s.local != local; });
    return out;
}

// In the same namespace: the peer, and 20 addresses with 16 connections
// each that ask for pages once and never read (none opened again): the
// server ends each of them, many with answers it could not send. Watched
// every 50 ms until the server holds none of them any more, or `seconds`
// pass: each end in FIN-WAIT-1 from when it is first seen there until it
// is gone, those the server has closed (the ends of connections it ended)
// apart; then the figures, on standard output.
int ended_slow_readers_in_namespace(uint64_t seconds) {
    if (!test::real_ip({"link", "set", "lo", "mtu", "1500"})) return 125;
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    if (peer.port() == 0) return 10;
    const std::vector<std::string> requests = unread_page_requests(peer.ip());
    std::vector<fs::UniqueFd> flood;
    size_t connected = 0;
    for (const std::string& source : test::peer_addresses("127.0.2.", 20))
        for (int i = 0; i < 16; ++i) {
            flood.push_back(test::tcp_connect(peer.port(), {.from = source, .to = peer.ip()}));
            if (!flood.back()) continue;
            ++connected;
            const std::string& r = requests[flood.size() % requests.size()];
            (void)::send(flood.back().get(), r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    const auto start = LoadTestClock::now();
    std::map<std::string, LoadTestClock::time_point> fin_wait_since;
    std::set<std::string> held_unsent, orphans;
    LoadTestClock::duration oldest{}, oldest_orphan{};
    size_t open = 0, fin_wait = 0;
    bool none_left = false;
    while (LoadTestClock::now() < start + std::chrono::seconds(seconds)) {
        const auto now = LoadTestClock::now();
        std::map<std::string, LoadTestClock::time_point> seen;
        open = fin_wait = 0;
        for (const test::TcpSocket& e : server_ends(peer.ip(), peer.port())) {
            const std::string ends = e.local + " " + e.remote;
            if (e.state == test::kTcpEstablished || e.state == test::kTcpCloseWait) ++open;
            if (e.unsent > 0 && e.state == test::kTcpEstablished) held_unsent.insert(ends);
            if (e.state != test::kTcpFinWait1) continue;
            ++fin_wait;
            const auto it = fin_wait_since.find(ends);
            const auto since = seen[ends] = it == fin_wait_since.end() ? now : it->second;
            oldest = std::max(oldest, now - since);
            if (!e.orphan) continue;
            orphans.insert(ends);
            oldest_orphan = std::max(oldest_orphan, now - since);
        }
        fin_wait_since = std::move(seen);
        if ((none_left = open == 0 && fin_wait == 0)) break;
        // A server that leaves them there would keep them as long as the
        // clients stay: no need to wait for the end.
        if (oldest_orphan > 10s) break;
        std::this_thread::sleep_for(50ms);
    }
    std::printf("flood=%zu\nconnected=%zu\nheld_unsent=%zu\nnone_left=%d\nwaited_ms=%lld\nopen_left=%zu\n"
                "fin_wait1_left=%zu\nfin_wait1_oldest_ms=%lld\nclosed_in_fin_wait1=%zu\n"
                "closed_in_fin_wait1_oldest_ms=%lld\n",
                flood.size(), connected, held_unsent.size(), none_left ? 1 : 0,
                load_ms(LoadTestClock::now() - start), open, fin_wait, load_ms(oldest), orphans.size(),
                load_ms(oldest_orphan));
    flood.clear();
    const test::ProcessResult done = peer.stop();
    std::printf("peer_exit=%d\n", done.timed_out ? -2 : done.exit_code);
    return 0;
}

TEST(OnboardPeerLoad, ConnectionsEndedWithAnswersUnsentAreNotLeftInFinWait) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (!test::raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
    const uint64_t seconds = test::count_from_env("QX_FIN_WAIT_SECONDS", 90);
    const auto r = test::run_in_netns([&] { return ended_slow_readers_in_namespace(seconds); });
    if (r.exited && r.exit_code == 125) GTEST_SKIP() << "the namespace's loopback MTU could not be set: " << r.err;
    ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal << "\n"
                                              << r.out << r.err;
    std::printf("never-read connections at MTU 1500 until the server has ended them all:\n%s", r.out.c_str());
    auto f = load_figures(r.out);
    EXPECT_EQ(f["connected"], f["flood"]);
    // The answers did not fit in the socket buffers: the ends checked here
    // are ones the server ended with answer bytes it could not send (one
    // would do; a slow server answers fewer before their turns run out).
    EXPECT_GE(f["held_unsent"], 16) << "too few connections held answers unsent";
    // Each end with answer bytes unsent is a reset, which frees the socket
    // at once; the kernel keeps a closed end in FIN-WAIT-1 only while the
    // peer acknowledges its last bytes, which on a loopback link takes no
    // time the machine's load can stretch. An end the server still holds
    // (an answer that closes, drained for a moment) is reset at its
    // answer's rate like any other.
    EXPECT_EQ(f["none_left"], 1) << "the server's ends of ended connections were still there after "
                                 << f["waited_ms"] << " ms: " << f["open_left"] << " open, " << f["fin_wait1_left"]
                                 << " in FIN-WAIT-1";
    EXPECT_LE(f["closed_in_fin_wait1_oldest_ms"], 5000) << "an end the server had closed stayed in FIN-WAIT-1";
    EXPECT_EQ(f["peer_exit"], 0);
}

TEST(OnboardPeerLoad, ABrowserKeepsItsConnectionsWhileIdleOnesFillTheTable) {
    if (!test::raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
    const uint64_t seconds = test::count_from_env("QX_EVICTION_SECONDS", 8);
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    ASSERT_GT(peer.port(), 0) << peer.output();
    // A browser's six connections, each of which served a part of the page.
    test::PageUser user("127.0.0.250", peer.ip(), peer.port(), 6);
    ASSERT_TRUE(user.load({"/", "/static/htmx.js", "/static/local-status.js", "/partial", "/partial", "/partial"}, 10s));
    // 250 addresses with two idle connections each: twice the table, each
    // opened again as soon as it is ended.
    test::ConnectionFlood idle(peer.ip(), peer.port(), test::peer_addresses("127.0.3.", 250), 2);
    // The page refreshes in turn on its connections, every 500 ms (a
    // browser does every 5 s), also while the flood comes up, so that none
    // of them waits past the server's idle bound on a slow machine.
    const auto up_by = LoadTestClock::now() + 20s;
    while (idle.established() < 256 && LoadTestClock::now() < up_by) {
        user.refresh("/partial", 2s);
        std::this_thread::sleep_for(500ms);
    }
    const size_t established = idle.established();
    const auto start = LoadTestClock::now();
    for (auto at = start; at < start + std::chrono::seconds(seconds); at += 500ms) {
        std::this_thread::sleep_until(at);
        user.refresh("/partial", 2s);
    }
    user.check_all();
    std::printf("500 idle connections from 250 addresses (%zu came up, %zu ended by the server) for %llu s: the "
                "browser-like user lost %zu of its 6 connections; %zu of %zu refreshes failed after a retry\n",
                established, idle.ended(), static_cast<unsigned long long>(seconds), user.lost(), user.failed(),
                user.refreshes());
    EXPECT_GE(established, 256u) << "the idle flood did not fill the table";
    EXPECT_GT(idle.ended(), 0u) << "the server never made room";
    EXPECT_LE(user.lost(), 1u) << "the user's polling connections were ended to make room for idle ones";
    EXPECT_EQ(user.failed(), 0u);
    EXPECT_EQ(peer.stop().exit_code, 0);
}

// The answers each timed client waits for. Every address has its turn in
// a round of all that wait, so a client asking on three connections at once
// has its third answer about three rounds later: its median, not its
// slowest, stays under a second, and none of its requests is refused.
constexpr size_t kTurnSamples = 100;

// A browser-like client at `source` holding `connections` keep-alive
// connections: each round asks for `/partial` on all of them at once, as a
// page fetching its parts does, and times each answer (12 s at most, past
// the server's turn deadline). Rounds go on until it has `want` times, or
// `stop` is set, which it sets itself once a request is not answered 200.
struct TurnClient {
    std::vector<uint32_t> times;
    size_t refused = 0;
};
TurnClient ask_in_rounds(const std::string& source, const std::string& target, uint16_t port, size_t connections,
                         size_t want, std::atomic<bool>& stop) {
    TurnClient out;
    std::vector<fs::UniqueFd> conns(connections);
    const std::string request = "GET /partial HTTP/1.1\r\nHost: " + target + "\r\nAccept: text/html\r\n\r\n";
    while (out.times.size() < want && !stop) {
        std::vector<std::string> got(connections);
        std::vector<bool> done(connections, false);
        const auto t0 = LoadTestClock::now();
        for (auto& c : conns) {
            if (!c) c = test::tcp_connect(port, {.from = source, .to = target});
            if (c && !test::send_all(c.get(), request)) c.reset();
        }
        auto note = [&](size_t i, int status) {
            const auto took = static_cast<uint32_t>(load_ms(LoadTestClock::now() - t0));
            out.times.push_back(status == 200 ? took : std::max<uint32_t>(took, 1000));
            out.refused += status != 200 ? 1 : 0;
            done[i] = true;
            if (status == 0) conns[i].reset();
        };
        for (size_t i = 0; i < connections; ++i)
            if (!conns[i]) note(i, 0);
        while (std::find(done.begin(), done.end(), false) != done.end()) {
            std::vector<pollfd> fds;
            std::vector<size_t> which;
            for (size_t i = 0; i < connections; ++i)
                if (!done[i]) {
                    fds.push_back(pollfd{conns[i].get(), POLLIN, 0});
                    which.push_back(i);
                }
            const auto left = 12s - (LoadTestClock::now() - t0);
            if (left <= 0s || ::poll(fds.data(), fds.size(), static_cast<int>(load_ms(left))) <= 0) {
                for (size_t i : which) note(i, 0);
                break;
            }
            for (size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                const size_t i = which[k];
                char buf[16384];
                const ssize_t n = ::recv(conns[i].get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    note(i, 0);
                    continue;
                }
                got[i].append(buf, static_cast<size_t>(n));
                const test::AnswerRun run = test::split_answers(got[i]);
                if (!run.answers.empty() && !run.cut) {
                    note(i, run.answers.front().status);
                    if (run.answers.front().close) conns[i].reset();
                }
            }
        }
        if (out.refused > 0) stop = true;
    }
    return out;
}

// In a network namespace: the onboard peer; ten addresses asking for
// `/partial` back to back on one connection each, and one more doing so on
// seven; beside them browser-like clients holding two and three
// connections, timed (ask_in_rounds) for kTurnSamples answers each, and
// one holding one connection, timed meanwhile. Their figures on standard
// output.
int turns_in_namespace() {
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    if (peer.port() == 0) return 10;
    const std::string request = "GET /partial HTTP/1.1\r\nHost: " + peer.ip() + "\r\nAccept: text/html\r\n\r\n";
    test::BackToBackRequests singles(peer.ip(), peer.port(), test::peer_addresses("127.0.7.", 10), 1, request);
    test::BackToBackRequests seven(peer.ip(), peer.port(), {"127.0.8.1"}, 7, request);
    // The load under way: both have had answers.
    if (!test::eventually([&] { return singles.answered() > 0 && seven.answered() > 0; }, 20s)) return 11;
    std::atomic<bool> stop{false};
    std::atomic<int> timed{0};
    std::vector<TurnClient> clients(3);
    {
        std::vector<std::jthread> run;
        for (size_t k = 0; k < clients.size(); ++k)
            run.emplace_back([&, k] {
                const size_t want = k == 0 ? SIZE_MAX : kTurnSamples;
                clients[k] = ask_in_rounds(fmt::format("127.0.9.{}", k + 1), peer.ip(), peer.port(), k + 1, want, stop);
                if (k > 0 && ++timed == 2) stop = true;
            });
    }
    auto print = [](const std::string& name, const std::vector<uint32_t>& times, const char* what, size_t count) {
        std::printf("%s_n=%zu\n%s_p50_ms=%u\n%s_p99_ms=%u\n%s_%s=%zu\n", name.c_str(), times.size(), name.c_str(),
                    test::percentile(times, 50), name.c_str(), test::percentile(times, 99), name.c_str(), what, count);
    };
    for (size_t k = 0; k < clients.size(); ++k)
        print(fmt::format("client{}", k + 1), clients[k].times, "refused", clients[k].refused);
    print("singles", singles.times(), "refused", singles.refused());
    print("seven", seven.times(), "refused", seven.refused());
    const test::ProcessResult done = peer.stop();
    std::printf("peer_exit=%d\n", done.timed_out ? -2 : done.exit_code);
    return 0;
}

TEST(OnboardPeerLoad, BrowserSizedClientsKeepTheirTurnsBesideBusierPeers) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    const auto t0 = LoadTestClock::now();
    const auto r = test::run_in_netns([] { return turns_in_namespace(); });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal << "\n"
                                              << r.out << r.err;
    std::printf("browser-like clients beside 10 addresses polling back to back and one on 7 connections "
                "(%lld ms in all):\n%s",
                load_ms(LoadTestClock::now() - t0), r.out.c_str());
    auto f = load_figures(r.out);
    for (const char* client : {"client2", "client3"}) {
        SCOPED_TRACE(client);
        const std::string name = client;
        EXPECT_GE(f[name + "_n"], static_cast<long long>(kTurnSamples)) << "stopped early: a request refused";
        EXPECT_EQ(f[name + "_refused"], 0) << "answers that were not 200";
        // Its turns by order, not by the machine's speed: a browser's
        // requests wait less than those of the address that holds seven
        // connections (the times themselves are printed above).
        EXPECT_LT(f[name + "_p50_ms"], f["seven_p50_ms"]);
    }
    EXPECT_EQ(f["client1_refused"], 0) << "the one-connection client";
    EXPECT_LT(f["client1_p50_ms"], f["seven_p50_ms"]) << "the one-connection client";
    EXPECT_EQ(f["peer_exit"], 0);
}

// A fresh page load as a browser makes it from `source`: the document on a
// new connection, and three more connections opened meanwhile for what it
// will need; once the document is in, on those four at once, the two
// scripts, the fragment and a probe. What failed (a reset, no answer
// within 12 s, a status not 200 or 204), or nothing.
std::optional<std::string> fresh_page_load(const std::string& source, const std::string& target, uint16_t port) {
    auto ask = [&](int fd, const std::string& path) {
        return test::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\nAccept: */*\r\n\r\n");
    };
    const std::vector<std::string> parts = {"/static/htmx.js", "/static/local-status.js", "/partial", "/api/ping"};
    std::vector<fs::UniqueFd> conns;
    conns.push_back(test::tcp_connect(port, {.from = source, .to = target}));
    if (!conns[0] || !ask(conns[0].get(), "/")) return "/: no connection";
    for (size_t i = 1; i < parts.size(); ++i) conns.push_back(test::tcp_connect(port, {.from = source, .to = target}));
    const auto doc = test::read_one_answer(conns[0].get(), 12s);
    if (!doc || doc->status != 200) return "/: " + (doc ? std::to_string(doc->status) : std::string("no answer"));
    for (size_t i = 0; i < parts.size(); ++i)
        if (!conns[i] || !ask(conns[i].get(), parts[i])) return parts[i] + ": no connection";
    const auto asked = LoadTestClock::now();
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto a = test::read_one_answer(conns[i].get(), 12s);
        if (!a) return parts[i] + (LoadTestClock::now() - asked < 12s ? ": ended by the server" : ": no answer");
        if (a->status != 200 && a->status != 204) return parts[i] + ": " + std::to_string(a->status);
    }
    return std::nullopt;
}

// In a network namespace: the onboard peer; 20 addresses holding 16
// connections each that send a head a byte a second (reopened as soon as
// they are ended); two browser-like users of six connections refreshing
// the page in turn; and `loads` fresh page loads one after another from
// 127.0.0.1, each closing its connections. Their figures on standard
// output.
int slowloris_in_namespace(uint64_t loads) {
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    if (peer.port() == 0) return 10;
    std::vector<std::unique_ptr<test::PageUser>> users;
    for (const char* source : {"127.0.0.250", "127.0.0.251"}) {
        users.push_back(std::make_unique<test::PageUser>(source, peer.ip(), peer.port(), 6));
        if (!users.back()->load({"/", "/static/htmx.js", "/static/local-status.js", "/partial"}, 10s))
            return 11;
    }
    test::ConnectionFlood flood(
        peer.ip(), peer.port(), test::peer_addresses("127.0.2.", 20), 16,
        {"GET /partial HTTP/1.1\r\nHost: " + peer.ip() + "\r\nX-Slow: " + std::string(4096, 's')},
        test::FloodPace::byte_a_second);
    std::atomic<bool> done{false};
    // The users refresh in turn, as pages open beside the loads do.
    std::jthread refresher([&] {
        while (!done)
            for (auto& u : users) u->refresh("/partial", 12s);
    });
    test::eventually([&] { return flood.established() == flood.size(); }, 20s);
    size_t lost = 0;
    std::string first_loss;
    const auto t0 = LoadTestClock::now();
    for (uint64_t i = 0; i < loads; ++i) {
        if (const auto why = fresh_page_load("127.0.0.1", peer.ip(), peer.port()))
            if (lost++ == 0) first_loss = *why;
        // The next load once the server has closed its ends of this one's
        // connections, as a browser's next page comes after the last one
        // is gone (the flood's and the users' are never closed by them).
        test::eventually([&] { return test::tcp_sockets_in_state(peer.port(), test::kTcpCloseWait) == 0; });
    }
    const auto took = LoadTestClock::now() - t0;
    done = true;
    refresher.join();
    size_t user_lost = 0, user_failed = 0, refreshes = 0;
    for (auto& u : users) {
        u->check_all();
        user_lost += u->lost();
        user_failed += u->failed();
        refreshes += u->refreshes();
    }
    std::printf("established=%zu\nflood=%zu\nflood_ended=%zu\nloads=%llu\nloads_lost=%zu\nloads_ms=%lld\n"
                "refreshes=%zu\nusers_lost=%zu\nusers_failed=%zu\n",
                flood.established(), flood.size(), flood.ended(), static_cast<unsigned long long>(loads), lost,
                load_ms(took), refreshes, user_lost, user_failed);
    if (lost > 0) std::printf("first loss: %s\n", first_loss.c_str());
    const test::ProcessResult stopped = peer.stop();
    std::printf("peer_exit=%d\n", stopped.timed_out ? -2 : stopped.exit_code);
    return 0;
}

TEST(OnboardPeerLoad, FreshPageLoadsBesideSlowlorisLoseNothing) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (!test::raise_descriptor_limit(4096)) GTEST_SKIP() << "the descriptor limit is below 4096";
    const uint64_t loads = test::count_from_env("QX_FRESH_LOADS", 40);
    const auto t0 = LoadTestClock::now();
    const auto r = test::run_in_netns([&] { return slowloris_in_namespace(loads); });
    ASSERT_TRUE(r.exited && r.exit_code == 0) << "exit " << r.exit_code << " signal " << r.signal << "\n"
                                              << r.out << r.err;
    std::printf("fresh page loads beside a slowloris flood and two open pages (%lld ms in all):\n%s",
                load_ms(LoadTestClock::now() - t0), r.out.c_str());
    auto f = load_figures(r.out);
    EXPECT_EQ(f["established"], f["flood"]) << "the flood did not come up whole";
    EXPECT_GT(f["flood_ended"], 0) << "the flood never filled the table";
    EXPECT_EQ(f["loads_lost"], 0) << "page loads with a part reset, unanswered or refused";
    EXPECT_EQ(f["users_failed"], 0) << "refreshes of the open pages failed after a retry";
    EXPECT_EQ(f["peer_exit"], 0);
}

// A download's answer already streaming towards a connection that does
// not read it: the first bytes wait in its socket, the connection is up.
bool download_streaming(int fd) {
    int pending = 0;
    pollfd p{fd, POLLRDHUP, 0};
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0 && ::poll(&p, 1, 0) == 0;
}

TEST(OnboardPeerLoad, DownloadsNobodyReadsLeaveTheSpeedTestToOthers) {
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    ASSERT_GT(peer.port(), 0) << peer.output();
    // Eight speed-test downloads of 64 MiB from one address, never read.
    std::vector<fs::UniqueFd> unread;
    for (int i = 0; i < 8; ++i) {
        unread.push_back(test::tcp_connect(peer.port(), {.from = "127.0.5.1", .to = peer.ip()}));
        ASSERT_TRUE(unread.back());
        ASSERT_TRUE(test::send_all(unread.back().get(), "GET /api/speedtest/down?mb=64 HTTP/1.1\r\nHost: " +
                                                            peer.ip() + "\r\n\r\n"));
    }
    size_t streaming = 0;
    EXPECT_TRUE(test::eventually([&] {
        streaming = 0;
        for (auto& fd : unread) streaming += download_streaming(fd.get()) ? 1 : 0;
        return streaming == unread.size();
    })) << streaming << " of the 8 downloads started";
    // Another user's speed test, while all eight still stream.
    const test::TimedAnswer other = test::timed_get("127.0.5.2", peer.ip(), peer.port(), "/api/speedtest/down?mb=1", 10s);
    streaming = 0;
    for (auto& fd : unread) streaming += download_streaming(fd.get()) ? 1 : 0;
    std::printf("another user's 1 MiB download beside 8 unread ones: %d with %llu bytes in %lld ms; %zu of the 8 "
                "still streaming\n",
                other.status, static_cast<unsigned long long>(other.body_bytes),
                static_cast<long long>(other.took.count()), streaming);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body_bytes, kLoadTestMiB);
    EXPECT_EQ(streaming, unread.size()) << "the unread downloads were ended before the other user's came";
    // And a probe is unaffected.
    EXPECT_EQ(test::timed_get("127.0.5.3", peer.ip(), peer.port(), "/api/ping", 2s).status, 204);
    unread.clear();
    EXPECT_EQ(peer.stop().exit_code, 0);
}

// A head of a 32,600-byte target with a query, just under the 32 KiB a
// connection may hold, whose fields never end.
std::string abandoned_head(const std::string& host) {
    const std::string start = "GET /partial?q=";
    const size_t target = 32'600;
    return start + std::string(target - (start.size() - 4), 'q') + " HTTP/1.1\r\nHost: " + host + "\r\n";
}

// `n` connections from 127.0.6.x that each send `head` and close, 16 at a
// time; how many were made. (A server that refuses the head as soon as
// its request line is too long may close before the rest is sent.)
size_t abandon_heads(const test::OnboardPeerProcess& peer, const std::string& head, size_t n) {
    std::atomic<size_t> next{0}, sent{0};
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < 16; ++t)
            senders.emplace_back([&, t] {
                const std::string source = fmt::format("127.0.6.{}", t + 1);
                while (next++ < n) {
                    // A connection may fail to come up on a crowded machine;
                    // the round tries again.
                    fs::UniqueFd fd;
                    for (int tries = 0; !fd && tries < 3; ++tries)
                        fd = test::tcp_connect(peer.port(), {.from = source, .to = peer.ip()});
                    if (!fd) continue;
                    (void)test::send_all(fd.get(), head);
                    ++sent;
                }
            });
    }
    return sent.load();
}

TEST(OnboardPeerLoad, AbandonedLongHeadsAreAnsweredAtOnceAndLeaveNothingBehind) {
    const uint64_t rounds = test::count_from_env("QX_ABANDONED_HEADS", 1000);
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    ASSERT_GT(peer.port(), 0) << peer.output();
    const std::string head = abandoned_head(peer.ip());
    ASSERT_EQ(head.find(' ', 4) - 4, 32'600u);
    // The target is past the request line's bound: the answer needs none
    // of the fields, and comes before the client gives up, well inside the
    // 10 s the fields may take.
    {
        auto fd = test::tcp_connect(peer.port(), {.from = "127.0.6.100", .to = peer.ip()});
        ASSERT_TRUE(fd);
        ASSERT_TRUE(test::send_all(fd.get(), head));
        const auto t0 = LoadTestClock::now();
        const auto a = test::read_one_answer(fd.get(), 5s);
        const auto took = LoadTestClock::now() - t0;
        std::printf("a 32,600-byte target whose fields never end: %s after %lld ms\n",
                    a ? std::to_string(a->status).c_str() : "no answer", load_ms(took));
        EXPECT_TRUE(a) << "no answer within 5 s";
        if (a) EXPECT_EQ(a->status, 414);
    }
    // Clients that send such a head and go: a few first, so that the
    // server's pools have grown to their working size, then the rounds.
    // Each time until the server has closed its ends of them all.
    auto settled = [&] {
        return test::eventually(
            [&] {
                return test::tcp_sockets_in_state(peer.port(), test::kTcpEstablished) +
                           test::tcp_sockets_in_state(peer.port(), test::kTcpCloseWait) ==
                       0;
            },
            30s);
    };
    abandon_heads(peer, head, 100);
    ASSERT_TRUE(settled()) << "the server still holds connections the clients left";
    const uint64_t before = test::process_resident_bytes(peer.pid());
    const auto t0 = LoadTestClock::now();
    const size_t sent = abandon_heads(peer, head, rounds);
    const bool closed = settled();
    const uint64_t after = test::process_resident_bytes(peer.pid());
    const double grew_mib = (static_cast<double>(after) - static_cast<double>(before)) / kLoadTestMiB;
    std::printf("%zu abandoned 32,600-byte heads in %lld ms: resident %.1f -> %.1f MiB (%+.1f MiB)\n", sent,
                load_ms(LoadTestClock::now() - t0), static_cast<double>(before) / kLoadTestMiB,
                static_cast<double>(after) / kLoadTestMiB, grew_mib);
    EXPECT_EQ(sent, rounds);
    EXPECT_TRUE(closed) << "the server still holds connections the clients left";
    if constexpr (!test::kUnderSanitizer) {
        EXPECT_LT(grew_mib, 5.0) << "each abandoned head left memory behind";
    }
    EXPECT_EQ(test::timed_get("127.0.6.101", peer.ip(), peer.port(), "/api/ping", 2s).status, 204);
    EXPECT_EQ(peer.stop().exit_code, 0);
}

}  // namespace
}  // namespace qx::collector
