/*
 * Runs run_speed_test and reboot_dish against fake gRPC dishes on loopback, driving the router and
 * dish addresses through environment variables. The speed test's clock is a ManualClock moved only
 * by an injected sleep, so a 90-second poll limit runs instantly and the waits can be compared
 * exactly. Reboot cases script the router's get_status and the dish's reboot replies and check the
 * message chosen for each mix of router presence and reboot reply. Call counts on each fake
 * confirm which requests were made and in what order.
 */
#include "source/dish/dish_tools.hpp"

#include <gtest/gtest.h>

#include "source/dish/dish_address.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_dish.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::EnvGuard;
using test::FakeDish;
using test::FakeReply;

using test::dish_error_context;

// Counts the calls the fake has received for one command, across every run made on it so far.
size_t count_of(const FakeDish& d, const std::string& command) {
    size_t n = 0;
    for (const auto& c : d.calls()) n += c.command == command;
    return n;
}

// A router on loopback, a clock that moves only when the test sleeps.
struct SpeedTest : ::testing::Test {
    FakeDish router;
    // Clears the three address variables for the whole test, so settings from the environment
    // cannot redirect calls away from the fakes.
    EnvGuard env{{"QX_ROUTER_ADDR", nullptr}, {"QX_STARLINK_BIND_INTERFACE", nullptr}, {"QX_STARLINK_ADDR", nullptr}};
    ManualClock clock;
    std::vector<SteadyClock::duration> sleeps;

    // Points QX_ROUTER_ADDR at the fake router for this run only. Each sleep is recorded and moves
    // the manual clock by the same span, cut to milliseconds.
    std::string run() {
        EnvGuard at("QX_ROUTER_ADDR", router.address().c_str());
        SpeedTestTiming timing;
        timing.clock = &clock;
        timing.sleep = [this](SteadyClock::duration d) {
            sleeps.push_back(d);
            clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        };
        return run_speed_test(timing);
    }
};

std::string status_json(const std::string& status) {
    return R"({"getSpeedtestStatus":{"status":)" + status + "}}";
}

// Each poll is preceded by one 3 s sleep. The result reports the highest throughput seen, so
// [12.34, 98.76, 50] gives 98.8. An error in either direction ends the test, even while running,
// and a missing status ends it too.
TEST_F(SpeedTest, Outcomes) {
    struct Case {
        const char* what;
        std::vector<std::string> replies;  // status replies in turn, as JSON
        const char* outcome;
        size_t polls;
    };
    const std::string running = status_json(R"({"running":true,"down":{"throughputsMbps":[1.5]}})");
    const Case cases[] = {
        {"finished", {status_json(R"({"down":{"throughputsMbps":[12.34,98.76,50]},"up":{"throughputsMbps":[5.55]}})")},
         "down 98.8 Mbps, up 5.5 Mbps", 1},
        {"finished on the third poll",
         {running, running, status_json(R"({"down":{"throughputsMbps":[20]},"up":{"throughputsMbps":[3]}})")},
         "down 20.0 Mbps, up 3.0 Mbps", 3},
        {"download error while running",
         {status_json(R"({"running":true,"down":{"err":"SPEEDTEST_ERROR_OFFLINE"},"up":{"throughputsMbps":[2]}})")},
         "the router reported: SPEEDTEST_ERROR_OFFLINE", 1},
        {"upload error after a download",
         {status_json(R"({"down":{"throughputsMbps":[40]},"up":{"err":"SPEEDTEST_ERROR_API"}})")},
         "the router reported: SPEEDTEST_ERROR_API", 1},
        {"no test status", {R"({"getSpeedtestStatus":{}})"}, "the router returned no test status", 1},
        {"upload only, no running flag", {status_json(R"({"up":{"throughputsMbps":[5.55]}})")},
         "down 0.0 Mbps, up 5.5 Mbps", 1},
        {"non-finite throughputs are skipped",
         {status_json(R"({"down":{"throughputsMbps":["NaN","Infinity",7]}})")}, "down 7.0 Mbps, up 0.0 Mbps", 1},
    };
    for (const auto& c : cases) {
        std::vector<FakeReply> replies;
        for (const auto& r : c.replies) replies.push_back(FakeReply::of_json(r));
        router.script("start_speedtest", FakeReply::of_json(R"({"startSpeedtest":{}})"));
        router.script("get_speedtest_status", replies);
        // The router persists across cases, so the poll count is taken as a difference.
        size_t before = count_of(router, "get_speedtest_status");
        sleeps.clear();
        EXPECT_EQ(run(), c.outcome) << c.what;
        EXPECT_EQ(count_of(router, "get_speedtest_status") - before, c.polls) << c.what;
        EXPECT_EQ(sleeps, std::vector<SteadyClock::duration>(c.polls, 3s)) << c.what;
    }
}

// A status that never stops running is polled 30 times at 3 s each, which reaches the 90 s limit.
// The best values are reported as zero because no throughputs were sent.
TEST_F(SpeedTest, StillRunningAfterNinetySeconds) {
    router.script("start_speedtest", FakeReply::of_json(R"({"startSpeedtest":{}})"));
    router.script("get_speedtest_status", FakeReply::of_json(status_json(R"({"running":true})")));
    EXPECT_EQ(run(), "still running after 90s — best so far down 0.0, up 0.0 Mbps");
    EXPECT_EQ(count_of(router, "get_speedtest_status"), 30u);
    EXPECT_EQ(sleeps.size(), 30u);
}

// A refused start makes no sleep at all. A failure while polling, a closed port and an address
// without a scheme each give their own prefix in front of the underlying error text.
TEST_F(SpeedTest, RouterFailures) {
    FakeReply refused = FakeReply::failing(grpc::FAILED_PRECONDITION, "test already running");
    router.script("start_speedtest", refused);
    EXPECT_EQ(run(), "could not start: " + dish_error_context(router.address()) +
                         ": dish request failed: FAILED_PRECONDITION: test already running");
    EXPECT_TRUE(sleeps.empty());

    router.script("start_speedtest", FakeReply::of_json("{}"));
    router.script("get_speedtest_status", FakeReply::failing(grpc::INTERNAL, "gone"));
    EXPECT_EQ(run(), "lost the router mid-test: " + dish_error_context(router.address()) +
                         ": dish request failed: INTERNAL: gone");

    ClosedPort closed;
    {
        EnvGuard at("QX_ROUTER_ADDR", closed.address().c_str());
        EXPECT_EQ(run_speed_test({&clock, [](auto) {}}),
                  "could not start: " + dish_error_context(closed.address()) +
                      ": dish unreachable: Connection refused (os error 111)");
    }
    {
        EnvGuard at("QX_ROUTER_ADDR", "router here");
        EXPECT_EQ(run_speed_test({&clock, [](auto) {}}),
                  "no router to test through: invalid terminal address router here: missing scheme");
    }
}

// By default the router answers get_status and the dish accepts reboot. Each test chooses the
// router address itself.
struct Reboot : ::testing::Test {
    FakeDish router;
    FakeDish dish;
    ClosedPort closed;
    EnvGuard env{{"QX_ROUTER_ADDR", nullptr}, {"QX_STARLINK_BIND_INTERFACE", nullptr}, {"QX_STARLINK_ADDR", nullptr}};

    void SetUp() override {
        router.script("get_status", FakeReply::of_json("{}"));
        dish.script("reboot", FakeReply::of_json(R"({"reboot":{}})"));
    }
};

// The dish drops the reboot reply, and the router was found once by get_status, so the message
// says the site stays up.
TEST_F(Reboot, BehindARouterWithoutConfirmation) {
    EnvGuard at("QX_ROUTER_ADDR", router.address().c_str());
    dish.script("reboot", FakeReply::dropping());
    std::string configured = "127.0.0.1:" + std::to_string(dish.port());
    EXPECT_EQ(reboot_dish(resolve_dish_address(configured)),
              "reboot sent, no confirmation — behind a router, so the site network stays up");
    EXPECT_EQ(count_of(router, "get_status"), 1u);
    EXPECT_EQ(count_of(dish, "reboot"), 1u);
}

TEST_F(Reboot, AcceptedWithoutRouterAtTheConfiguredAddress) {
    EnvGuard at("QX_ROUTER_ADDR", closed.address().c_str());
    // The address comes from the configuration alone, as the source polls it.
    std::string configured = "127.0.0.1:" + std::to_string(dish.port());
    EXPECT_EQ(reboot_dish(resolve_dish_address(configured)),
              "reboot accepted — no router: this terminal is the network, and the site is unreachable until it returns");
    EXPECT_EQ(count_of(dish, "reboot"), 1u);
}

// A router that answers get_status with an error is treated as absent.
TEST_F(Reboot, RouterThatAnswersWithAnErrorCountsAsNone) {
    EnvGuard at("QX_ROUTER_ADDR", router.address().c_str());
    router.script("get_status", FakeReply::failing(grpc::UNIMPLEMENTED));
    EXPECT_EQ(reboot_dish(dish.address()),
              "reboot accepted — no router: this terminal is the network, and the site is unreachable until it returns");
}

// resolve_dish_address passes a full URL through unchanged. The router is asked before the address
// is refused, and the dish receives nothing.
TEST_F(Reboot, UnusableDishAddress) {
    EnvGuard at("QX_ROUTER_ADDR", router.address().c_str());
    std::string address = resolve_dish_address(std::string("http://dish here"));
    EXPECT_EQ(address, "http://dish here");
    EXPECT_EQ(reboot_dish(address),
              "no dish to reboot: invalid terminal address http://dish here: invalid character \" \" in host");
    EXPECT_EQ(count_of(router, "get_status"), 1u);  // the router was asked first
    EXPECT_TRUE(dish.calls().empty());
}

}  // namespace
}  // namespace qx
