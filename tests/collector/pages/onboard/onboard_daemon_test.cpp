// The built daemon with the starlink source on the fake dish and the onboard
// page on a loopback port: /partial shows the dish's figures and its sky map,
// and a disablement code other than OKAY turns the coverage row amber and
// adds the reason.
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "core/clock.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

std::string with_disablement(std::string status, std::string_view code) {
    const std::string okay = R"("disablementCode":"OKAY")";
    const size_t at = status.find(okay);
    if (at != std::string::npos) status.replace(at, okay.size(), fmt::format(R"("disablementCode":"{}")", code));
    return status;
}

bool has(const std::string& body, std::string_view part) { return body.find(part) != std::string::npos; }

// The first /partial answer for which `ready` holds, asked every 200 ms
// until `timeout`; the last answer's body otherwise.
std::pair<bool, std::string> partial_when(uint16_t port, auto ready, std::chrono::milliseconds timeout) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(true);
    cli.set_read_timeout(10, 0);
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto r = cli.Get("/partial"); r && r->status == 200) {
            last = r->body;
            if (ready(last)) return {true, last};
        }
        std::this_thread::sleep_for(200ms);
    }
    return {false, last};
}

TEST(OnboardDaemon, PartialShowsTheDishFiguresThenTheDisablement) {
    test::FakeDish dish;
    dish.script("get_status", test::FakeReply::of_json(test::dish_status_reply()));
    dish.script("get_location", test::FakeReply::of_json(test::dish_location_reply()));
    dish.script("get_history", test::FakeReply::of_json(test::dish_history_reply(100'000, 900, system_wall_clock().now_ms())));
    dish.script("dish_get_obstruction_map", test::FakeReply::of_json(test::dish_obstruction_map_reply()));
    dish.script("get_diagnostics", test::FakeReply::of_json(test::dish_diagnostics_reply()));

    test::TempDir dir;
    const auto data = dir / "data";
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(dir / "collector.toml", "poll_interval_secs = 1\n");
    const uint16_t port = test::free_tcp_port();
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir.path();
    o.env = test::loopback_daemon_env(data);
    o.env["QX_LOG"] = "info";
    o.env["QX_SOURCES"] = "starlink";
    o.env["QX_STARLINK_ADDR"] = dish.address();
    o.env["QX_LOCAL_STATUS"] = fmt::format("127.0.0.1:{}", port);
    test::Subprocess daemon(QX_COLLECTOR_EXE, o);
    if (!daemon.wait_for_stderr("Onboard status page serving on this machine only", 60s)) {
        daemon.signal(SIGKILL);
        FAIL() << daemon.wait(10s).err;
    }

    // Healthy once a row with the map is in: the first cycle stores a row
    // before the map arrives, the next ones carry it. The waits below end
    // when the page shows what they look for; their bounds only stop a run
    // that never gets there, on however slow a machine.
    auto [healthy, body] = partial_when(
        port, [](const std::string& b) { return has(b, "data-verdict=\"healthy\"") && has(b, "class=\"sky-disc\""); },
        90s);
    EXPECT_TRUE(healthy) << body;
    const std::string_view want_healthy[] = {
        "<div class=\"verdict-title\">Connection healthy</div>",
        "<span class=\"row-k\">Coverage</span><span class=\"row-v\">In service area · no restrictions</span>",
        "<span class=\"row-k\">Reason</span><span class=\"row-v row-v--muted\">NO_SCHEDULE</span>",
        "<span class=\"row-k\">Throughput</span><span class=\"row-v\">187.70 Mbps down · 12.30 Mbps up</span>",
        "<span class=\"row-v\">28 ms · loss 1.3%</span>",
        "<span class=\"row-v\">up 1d 0h</span>",
        "<span class=\"badge badge--amber\">3 active</span>",
        "<div class=\"charts\">",
    };
    for (auto part : want_healthy) EXPECT_TRUE(has(body, part)) << part << "\n" << body;
    EXPECT_FALSE(has(body, "badge--amber\">NO_ACTIVE_ACCOUNT")) << body;
    EXPECT_FALSE(has(body, "onboard.")) << body;

    dish.script("get_status", test::FakeReply::of_json(with_disablement(test::dish_status_reply(), "NO_ACTIVE_ACCOUNT")));
    auto [disabled, after] = partial_when(
        port, [](const std::string& b) { return has(b, "badge--amber\">NO_ACTIVE_ACCOUNT"); }, 90s);
    EXPECT_TRUE(disabled) << after;
    EXPECT_TRUE(has(after, "<span class=\"row-k\">Coverage</span><span class=\"row-v\"><span class=\"badge "
                           "badge--amber\">NO_ACTIVE_ACCOUNT</span></span>"))
        << after;
    EXPECT_TRUE(has(after, "<span class=\"row-k\">Reason</span><span class=\"row-v row-v--muted\">NO_ACTIVE_ACCOUNT</span>"))
        << after;
    EXPECT_FALSE(has(after, "In service area")) << after;
    EXPECT_FALSE(has(after, ">NO_SCHEDULE<")) << after;

    daemon.signal(SIGTERM);
    const auto result = daemon.wait(30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace qx::collector
