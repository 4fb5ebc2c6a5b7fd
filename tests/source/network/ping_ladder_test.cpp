// The ladder: verdicts from injected results and router replies, the router
// reply reader, local addresses, the report text, whole runs over fake
// ping/ip and the fake router, the router query's spacing and age on the
// steady clock, targets that share an address (with real ping in a network
// namespace), and a ladder whose commands hang.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "source/network/ping_ladder.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/network_captures.hpp"
#include "tests/support/subprocess.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace cap = test::captures;

// A result of probing from this host; the label repeats the address.
PingTargetResult own(std::string addr, std::optional<double> latency, double loss) {
    PingTargetResult r;
    r.address = std::move(addr);
    r.label = r.address;
    r.latency_ms = latency;
    r.loss_pct = loss;
    return r;
}

// A result as the router reports it: only the router-side figures are set.
PingTargetResult router(std::string addr, std::optional<double> latency, std::optional<double> loss) {
    PingTargetResult r;
    r.address = std::move(addr);
    r.router_latency_ms = latency;
    r.router_loss_pct = loss;
    return r;
}

TEST(LadderVerdict, Table) {
    const auto gw_up = own("192.168.1.1", 1.0, 0), gw_down = own("192.168.1.1", std::nullopt, 100);
    const auto dish_up = own("192.168.100.1", 2.0, 0), dish_down = own("192.168.100.1", std::nullopt, 100);
    const auto cf_up = own("1.1.1.1", 20.0, 0), cf_down = own("1.1.1.1", std::nullopt, 100);
    const auto g_up = own("8.8.8.8", 25.0, 0), g_down = own("8.8.8.8", std::nullopt, 100);
    struct Case {
        const char* name;
        std::vector<PingTargetResult> own;
        std::vector<PingTargetResult> router;
        PingVerdict want;
    };
    // Without router figures, any unreachable local target gives LocalNetwork. Local targets up
    // with every public one down give Upstream. A reachable public target gives Healthy, and a run
    // without both a public answer and a local target is Inconclusive. When the router reports the
    // same address, the two views are compared: 33.3 % own loss or 90 ms against 20 ms blames the
    // local network. Router loss, or a router entry without latency, blames upstream, while a
    // small own loss of 2 % stays Inconclusive.
    const Case cases[] = {
        {"all four reachable", {gw_up, dish_up, cf_up, g_up}, {}, PingVerdict::Healthy},
        {"local reachable, resolvers not", {gw_up, dish_up, cf_down, g_down}, {}, PingVerdict::Upstream},
        {"resolvers reachable, local not", {gw_down, dish_down, cf_up, g_up}, {}, PingVerdict::LocalNetwork},
        {"nothing reachable", {gw_down, dish_down, cf_down, g_down}, {}, PingVerdict::LocalNetwork},
        {"only public, none reachable", {cf_down, g_down}, {}, PingVerdict::Inconclusive},
        {"only public, one reachable", {cf_down, g_up}, {}, PingVerdict::Healthy},
        {"only local, reachable", {gw_up, dish_up}, {}, PingVerdict::Inconclusive},
        {"only local, unreachable", {gw_down}, {}, PingVerdict::Inconclusive},
        {"no targets", {}, {}, PingVerdict::Inconclusive},
        {"router agrees", {own("8.8.8.8", 25.0, 0)}, {router("8.8.8.8", 20.0, 0.0)}, PingVerdict::Healthy},
        {"own loss 33.3 %", {own("8.8.8.8", 25.0, 33.3)}, {router("8.8.8.8", 20.0, 0.0)}, PingVerdict::LocalNetwork},
        {"own latency 90 ms", {own("8.8.8.8", 90.0, 0)}, {router("8.8.8.8", 20.0, 0.0)}, PingVerdict::LocalNetwork},
        {"own loss 2 %", {own("8.8.8.8", 25.0, 2.0)}, {router("8.8.8.8", 20.0, 0.0)}, PingVerdict::Inconclusive},
        {"router lossy everywhere", {own("8.8.8.8", 25.0, 0)}, {router("8.8.8.8", 20.0, 2.0)}, PingVerdict::Upstream},
        {"router without latency", {own("8.8.8.8", 25.0, 0)}, {router("8.8.8.8", std::nullopt, 0.0)},
         PingVerdict::Upstream},
        // Router entries for targets not probed here are not comparable.
        {"router entry not probed is left out", {own("8.8.8.8", 25.0, 0)},
         {router("8.8.8.8", 20.0, 0.0), router("9.9.9.9", 20.0, 0.0)}, PingVerdict::Healthy},
        {"no router entry in common: local and public targets", {gw_up, cf_down},
         {router("9.9.9.9", 20.0, 0.0)}, PingVerdict::Upstream},
    };
    // The name is streamed so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(ladder_verdict(c.own, c.router), c.want) << c.name;
}

TEST(ParseDishPing, Table) {
    struct Case {
        const char* name;
        const char* reply;
        std::vector<PingTargetResult> want;
    };
    // Builds an expected router entry with optional label and location.
    auto r = [](std::string a, std::optional<double> lat, double loss, std::string label = {}, std::string loc = {}) {
        PingTargetResult x = router(std::move(a), lat, loss);
        x.label = std::move(label);
        x.location = std::move(loc);
        return x;
    };
    // The results may sit under getPing, get_ping or at the top level, with camel or snake case
    // keys. The drop rate is a fraction turned into percent and held to 0..100: 0.5 gives 50, 2
    // gives 100 and -1 gives 0. A missing drop rate means 0, and a non-number latency such as "7"
    // is dropped. Entries come out sorted by address.
    const Case cases[] = {
        {"camel case, sorted by key",
         R"({"getPing":{"results":{"8.8.8.8":{"dropRate":0.5,"latencyMs":20.5,"target":{"service":"Google","location":"x"}},"1.1.1.1":{"latencyMs":9}}}})",
         {r("1.1.1.1", 9.0, 0.0), r("8.8.8.8", 20.5, 50.0, "Google", "x")}},
        {"snake case, target fields on the entry",
         R"({"get_ping":{"results":{"a":{"drop_rate":2,"latency_ms":"7","service":"s"}}}})",
         {r("a", std::nullopt, 100.0, "s")}},
        {"the reply itself", R"({"results":{"a":{"dropRate":-1}}})", {r("a", std::nullopt, 0.0)}},
        {"no results", R"({"getPing":{}})", {}},
        {"results not an object", R"({"getPing":{"results":[1]}})", {}},
    };
    for (const auto& c : cases) {
        auto v = json::parse_strict(c.reply);
        ASSERT_TRUE(v.ok()) << c.name;
        EXPECT_EQ(parse_dish_ping(*v), c.want) << c.name;
    }
    // Fourteen empty entries keyed "10" to "23". Only twelve are kept, in key order, so the last
    // is "21".
    std::string many = R"({"results":{)";
    for (int i = 10; i < 24; ++i) many += (i > 10 ? "," : "") + fmt::format(R"("{}":{{}})", i);
    many += "}}";
    auto parsed = parse_dish_ping(*json::parse_strict(many));
    ASSERT_EQ(parsed.size(), 12u);
    EXPECT_EQ(parsed.back().address, "21");
}

TEST(IsLocalAddress, Table) {
    struct Case {
        const char* addr;
        bool local;
    };
    const Case cases[] = {
        {"localhost", true},     {"LOCALHOST", false},      {"::1", true},           {"[::1]", true},
        {"fe80::1", true},       {"febf::1", true},         {"fec0::1", false},      {"fd00::1", true},
        {"fc00::1", true},       {"2001:db8::1", false},    {"10.1.2.3", true},      {"127.0.0.1", true},
        {"100.64.0.1", true},    {"100.128.0.1", false},    {"169.254.1.1", true},   {"172.16.0.1", true},
        {"172.32.0.1", false},   {"192.168.1.1", true},     {"192.169.1.1", false},  {"8.8.8.8", false},
        {"dish.local", false},   {"", false},               {"198.51.100.7", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_address(c.addr), c.local) << c.addr;
}

// The report is a JSON array with short keys: a address, s label, l location, d latency, dl loss,
// r router latency, rl router loss. Figures are rounded to one decimal, e.g. 20.04 to 20.0 and
// 0.05 to 0.1. Newline and tab become spaces, while quotes and backslashes are escaped.
TEST(PingReport, ExactText) {
    PingTargetResult cf = own("1.1.1.1", 14.2, 0.0);
    cf.label = "Cloudflare";
    PingTargetResult odd = own("a\\b", std::nullopt, 100.0);
    odd.label = "say \"hi\"\nnow";
    odd.location = "\ttab";
    odd.router_latency_ms = 20.04;
    odd.router_loss_pct = 0.05;
    // An infinite latency is written as null, like a missing one.
    PingTargetResult inf = own("x", std::numeric_limits<double>::infinity(), 33.3333);
    EXPECT_EQ(ping_report(std::vector<PingTargetResult>{}), "[]");
    EXPECT_EQ(ping_report(std::vector<PingTargetResult>{cf, odd, inf}),
              R"([{"a":"1.1.1.1","s":"Cloudflare","l":"","d":14.2,"dl":0.0,"r":null,"rl":null},)"
              R"({"a":"a\\b","s":"say \"hi\" now","l":" tab","d":null,"dl":100.0,"r":20.0,"rl":0.1},)"
              R"({"a":"x","s":"x","l":"","d":null,"dl":33.3,"r":null,"rl":null}])");
}

TEST(LadderSteps, SummaryAndTheTwelveTargetCut) {
    // Only targets with a latency count as reachable. Mean latency is (10+20)/2 = 15, and loss is
    // the mean over all three, (0+50+100)/3 = 50.
    auto s = summarise(std::vector<PingTargetResult>{own("a", 10.0, 0), own("b", 20.0, 50), own("c", std::nullopt, 100)});
    EXPECT_EQ(s, (PingSummary{15.0, 50.0, 2, 3}));
    // With no results, latency is absent and loss is 100 %.
    EXPECT_EQ(summarise(std::vector<PingTargetResult>{}), (PingSummary{std::nullopt, 100.0, 0, 0}));
    std::vector<PingTarget> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(PingTarget{std::to_string(i), std::to_string(i), false, 0});
    // The gateway is put first as "Gateway" and the run is capped at twelve. Only the first eleven
    // configured targets fit, so the last one is "10".
    auto run = ladder_run_targets(std::string("192.168.1.1"), twelve);
    ASSERT_EQ(run.size(), 12u);
    EXPECT_EQ(run[0], (PingTarget{"192.168.1.1", "Gateway", false, 0}));
    EXPECT_EQ(run[11].address, "10");
}

// A whole ladder run over fake commands, with or without the fake router.
struct LadderFixture : ::testing::Test {
    // fakes stand in for the ip and ping commands, and clock drives both wall and steady time.
    // state is reused across runs within one test.
    test::FakeCommands fakes;
    ManualClock clock;
    PingState state;

    LadderInputs inputs(std::vector<PingTarget> configured, std::optional<DishClient> router = std::nullopt) {
        return LadderInputs{std::move(router), std::move(configured), "", clock.now(), &clock};
    }
    // Marks the ladder running under the lock first, as a caller would; run_ping_ladder is
    // expected to clear the flag when it publishes.
    void run(const LadderInputs& in) {
        {
            std::lock_guard lock(state.mu);
            state.ladder_running = true;
        }
        run_ping_ladder(in, state);
    }
};

// The single default route in the fake ip output adds gateway 10.99.0.1. Every fake ping replies
// in 0.05 ms, so the summary holds 0.050 while the report rounds it to 0.1. Both targets answer,
// giving Healthy.
TEST_F(LadderFixture, PublishesSummaryResultsReportAndVerdict) {
    fakes.prints("ip", cap::kIpRoutesOne);
    fakes.prints("ping", cap::kPingAllReplies);
    set_ping_targets_override("");
    run(inputs({PingTarget{"1.1.1.1", "Cloudflare", false, 0}}));
    std::lock_guard lock(state.mu);
    EXPECT_FALSE(state.ladder_running);
    ASSERT_TRUE(state.summary);
    EXPECT_EQ(*state.summary, (PingSummary{0.050, 0.0, 2, 2}));
    ASSERT_EQ(state.results.size(), 2u);
    EXPECT_EQ(state.results[0].label, "Gateway");
    EXPECT_EQ(state.results[0].address, "10.99.0.1");
    EXPECT_EQ(state.verdict, PingVerdict::Healthy);
    EXPECT_EQ(state.report,
              R"([{"a":"10.99.0.1","s":"Gateway","l":"","d":0.1,"dl":0.0,"r":null,"rl":null},)"
              R"({"a":"1.1.1.1","s":"Cloudflare","l":"","d":0.1,"dl":0.0,"r":null,"rl":null}])");
    EXPECT_FALSE(state.blob_taken);
}

TEST_F(LadderFixture, EachProbeResultGoesToItsOwnTarget) {
    // No default route, so no gateway is added and only the two configured targets run.
    fakes.prints("ip", cap::kIpRoutesNone);
    // The same address twice: the second, a TCP target on a closed port, stays unreachable.
    fakes.prints("ping", cap::kPingAllReplies);
    test::ClosedPort closed;
    // A fake ICMP answer for the address must not be credited to the TCP target at the same
    // address.
    run(inputs({PingTarget{"127.0.0.1", "icmp", false, 0}, PingTarget{"127.0.0.1", "tcp", true, closed.port()}}));
    std::lock_guard lock(state.mu);
    ASSERT_EQ(state.results.size(), 2u);
    EXPECT_TRUE(state.results[0].latency_ms);
    EXPECT_FALSE(state.results[1].latency_ms);
    EXPECT_EQ(state.summary->targets_reachable, 1u);
}

// Targets that share an address, in either order: each keeps its own
// probe's result, and the summary counts each once.
TEST_F(LadderFixture, TargetsSharingAnAddressEachKeepTheirOwnResult) {
    fakes.prints("ip", cap::kIpRoutesNone);
    test::TcpListener open;
    test::ClosedPort closed;
    const PingTarget icmp{"127.0.0.1", "icmp", false, 0};
    const PingTarget tcp_open{"127.0.0.1", "tcp", true, open.port()};
    const PingTarget tcp_closed{"127.0.0.1", "tcp", true, closed.port()};
    struct Case {
        const char* name;
        std::string_view ping_out;
        int ping_status;
        std::vector<PingTarget> targets;
        std::vector<bool> reachable;  // per target, in order
    };
    // Ping exits 1 with host-unreachable output in the first two cases. In every case the results
    // follow target order, and each target's loss is 0 or 100 %.
    const Case cases[] = {
        // The set-up advised for networks that drop ICMP.
        {"ICMP dropped, TCP answers", cap::kPingHostUnreachable, 1, {icmp, tcp_open}, {false, true}},
        {"TCP first", cap::kPingHostUnreachable, 1, {tcp_open, icmp}, {true, false}},
        {"ICMP answers, TCP refused", cap::kPingAllReplies, 0, {icmp, tcp_closed}, {true, false}},
        {"TCP refused, then two ICMP", cap::kPingAllReplies, 0, {tcp_closed, icmp, icmp}, {false, true, true}},
    };
    for (const auto& c : cases) {
        // Reprogrammed per case; the state from the previous case must be fully replaced by this
        // run.
        fakes.prints("ping", c.ping_out, c.ping_status);
        run(inputs(c.targets));
        std::lock_guard lock(state.mu);
        ASSERT_EQ(state.results.size(), c.targets.size()) << c.name;
        size_t up = 0;
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(state.results[i].label, c.targets[i].label) << c.name << ", target " << i;
            EXPECT_EQ(state.results[i].latency_ms.has_value(), c.reachable[i]) << c.name << ", target " << i;
            EXPECT_EQ(state.results[i].loss_pct, c.reachable[i] ? 0.0 : 100.0) << c.name << ", target " << i;
            up += c.reachable[i];
        }
        ASSERT_TRUE(state.summary) << c.name;
        EXPECT_EQ(state.summary->targets_reachable, up) << c.name;
        // Summary loss is the unreachable share, e.g. 1 of 2 targets is 50 %, and 1 of 3 is 100/3
        // %.
        EXPECT_DOUBLE_EQ(state.summary->loss_pct, 100.0 * static_cast<double>(c.targets.size() - up) /
                                                       static_cast<double>(c.targets.size()))
            << c.name;
    }
}

// Real ping in a network namespace behind a gateway that does not answer:
// an ICMP target and a TCP target on loopback, and the namespace's own
// address, each reachable on its own.
TEST(LadderInANamespace, RealPingBehindADeadGatewayCountsEachTarget) {
    if (auto why = test::netns_unavailable_reason()) GTEST_SKIP() << *why;
    if (!test::find_program("ping")) GTEST_SKIP() << "iputils-ping is not installed";
    auto r = test::run_in_netns(
        [] {
            if (!test::add_veth("eth9", "198.51.100.7/24")) return 10;
            // The default route points at an address nobody holds, so the gateway that the ladder
            // adds never answers.
            if (!test::real_ip({"route", "add", "default", "via", "198.51.100.1", "dev", "eth9"})) return 11;
            test::TcpListener svc;
            set_ping_targets_override("");
            PingState state;
            state.ladder_running = true;
            LadderInputs in{std::nullopt,
                            parse_ping_targets(fmt::format("127.0.0.1=lo,198.51.100.7=pub,tcp://127.0.0.1:{}=svc",
                                                           svc.port())),
                            "", std::chrono::steady_clock::now()};
            run_ping_ladder(in, state);
            std::lock_guard lock(state.mu);
            std::printf("%s\n", state.report.c_str());
            // The gateway comes first, taken from the route just added.
            if (state.results.size() != 4 || state.results[0].address != "198.51.100.1") return 12;
            // Gateway down and the other three up: 3 of 4 reachable, 25 % loss.
            const bool want[] = {false, true, true, true};  // the gateway, lo, pub, svc
            for (size_t i = 0; i < 4; ++i)
                if (state.results[i].latency_ms.has_value() != want[i]) return 13;
            if (!state.summary || state.summary->targets_reachable != 3 || state.summary->targets_total != 4 ||
                state.summary->loss_pct != 25.0)
                return 14;
            return 0;
        },
        {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << "want the gateway unreachable and lo, pub, svc reachable (3 of 4, 25 % loss); got "
                              << r.out << r.err;
}

TEST_F(LadderFixture, HangingPingAndIpStillPublishWithinTheBoundAndLeaveNoPing) {
    auto pids = fakes.dir() / "pids";
    // ip never prints; each ping records its pid before hanging.
    fakes.script("ip", "exec sleep 60");
    fakes.script("ping", "echo $$ >> '" + pids.string() + "'\nexec sleep 60");
    std::vector<PingTarget> targets;
    // Twelve private targets, the most one run probes.
    for (int i = 1; i <= 12; ++i) targets.push_back(PingTarget{fmt::format("10.0.0.{}", i), "t", false, 0});
    auto start = std::chrono::steady_clock::now();
    run(inputs(targets));
    auto took = std::chrono::steady_clock::now() - start;
    // The route probe's 5 s, then the probes' 10 s. The commands hang for
    // 60 s: a ladder that ends well before that killed them at its limits,
    // with room for a slow machine.
    EXPECT_LT(took, 45s);
    std::lock_guard lock(state.mu);
    EXPECT_FALSE(state.ladder_running);
    ASSERT_TRUE(state.summary);
    // Every probe was cut off, so nothing is reachable and loss is 100 %.
    EXPECT_EQ(*state.summary, (PingSummary{std::nullopt, 100.0, 0, 12}));
    EXPECT_EQ(state.verdict, PingVerdict::Inconclusive);  // local targets only
    auto text = fs::read_file(pids);
    ASSERT_TRUE(text.ok());
    int n = 0;
    // Counts lines in the pid file: one ping started per target.
    for (size_t at = 0; (at = text->find('\n', at)) != std::string::npos; ++at, ++n) {
    }
    EXPECT_EQ(n, 12);
    std::istringstream in(*text);
    // kill with signal 0 failing means no process with that pid remains, so each hung ping was
    // ended.
    for (int pid; in >> pid;) EXPECT_NE(::kill(pid, 0), 0) << "ping " << pid << " is still there";
}

std::string get_ping_reply(double latency, double drop) {
    return fmt::format(R"({{"getPing":{{"results":{{"8.8.8.8":{{"dropRate":{},"latencyMs":{},"target":{{"service":"Google"}}}}}}}}}})",
                       drop, latency);
}

TEST_F(LadderFixture, RouterRungRepliesErrorsAndSpacingOnTheSteadyClock) {
    fakes.prints("ip", cap::kIpRoutesNone);
    fakes.prints("ping", cap::kPingAllReplies);  // 0.05 ms, no loss
    test::FakeDish dish;
    // kRouterRungRequestLimitS bounds each router request.
    auto client = connect_dish_channel(dish.address(), std::nullopt, kRouterRungRequestLimitS);
    ASSERT_TRUE(client.ok());
    const std::vector<PingTarget> targets = {PingTarget{"8.8.8.8", "Google", false, 0}};

    // A reply: the router's figures join the results; own latency is far below: healthy.
    dish.script("get_ping", test::FakeReply::of_json(get_ping_reply(20, 0)));
    run(inputs(targets, *client));
    {
        std::lock_guard lock(state.mu);
        EXPECT_EQ(state.verdict, PingVerdict::Healthy);
        ASSERT_EQ(state.results.size(), 1u);
        EXPECT_EQ(state.results[0].router_latency_ms, 20.0);
        EXPECT_EQ(state.results[0].router_loss_pct, 0.0);
    }
    EXPECT_EQ(dish.calls().size(), 1u);

    // 100 s later: no query; the router's lossy view would say upstream if asked.
    dish.script("get_ping", test::FakeReply::of_json(get_ping_reply(20, 0.05)));
    // 100 s after the first query is too soon for another, so the new, lossy script is not yet
    // seen.
    clock.advance(100s);
    run(inputs(targets, *client));
    EXPECT_EQ(dish.calls().size(), 1u);
    // The wall clock set back an hour changes nothing: spacing is on the steady clock.
    clock.set_wall_ms(clock.now_ms() - 3'600'000);
    // The steady clock now reads 300 s since the first query, which is due despite the wall clock
    // going back.
    clock.advance(200s);  // 300 s after the first query
    run(inputs(targets, *client));
    EXPECT_EQ(dish.calls().size(), 2u);
    {
        std::lock_guard lock(state.mu);
        // A 0.05 drop rate is 5 % router loss; with own loss at 0 the blame goes upstream.
        EXPECT_EQ(state.verdict, PingVerdict::Upstream);
    }

    // An error keeps the earlier reply while it is fresh...
    dish.script("get_ping", test::FakeReply::failing(grpc::StatusCode::UNAVAILABLE, "down"));
    clock.advance(300s);
    // The failed query is still counted, and the reply from 300 s ago is kept.
    run(inputs(targets, *client));
    EXPECT_EQ(dish.calls().size(), 3u);
    {
        std::lock_guard lock(state.mu);
        EXPECT_EQ(state.verdict, PingVerdict::Upstream);
    }
    // ... and past 600 s the verdict comes from local and public targets alone
    // (8.8.8.8 answers, no local target: healthy).
    dish.script("get_ping", test::FakeReply::of_bytes("\xff\xff\xff"));  // not a reply at all
    clock.advance(301s);
    run(inputs(targets, *client));
    EXPECT_EQ(dish.calls().size(), 4u);
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.verdict, PingVerdict::Healthy);
    ASSERT_EQ(state.results.size(), 1u);
    EXPECT_EQ(state.results[0].router_latency_ms, std::nullopt);
}

}  // namespace
}  // namespace qx
