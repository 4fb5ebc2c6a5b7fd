/*
 * Runs the operator's two device actions over dish_call. run_speed_test starts a router speed test
 * and polls its JSON status until the test ends, fails or times out. reboot_dish probes the router
 * and then sends reboot to the dish. Replies are read with either camelCase or snake_case keys,
 * and every failure becomes returned text rather than an error.
 */
#include "source/dish/dish_tools.hpp"

#include <cmath>

#include "core/json.hpp"
#include "core/sync.hpp"
#include "source/dish/dish_address.hpp"
#include "source/dish/dish_client.hpp"

namespace qx {

namespace {

// Tries the camelCase key first, then snake_case; a non-object gives nullptr.
const json::Value* member_either(const json::Value& v, std::string_view camel, std::string_view snake) {
    if (!v.is_object()) return nullptr;
    if (const json::Value* m = json::find(v, camel)) return m;
    return json::find(v, snake);
}

// The largest finite throughput of a direction, never below 0.
double best_of(const json::Value* direction) {
    // Starting at 0 means an absent direction, a missing list or no finite entries give 0.0;
    // [12.5, NaN, 80.1] gives 80.1.
    double best = 0.0;
    if (!direction) return best;
    const json::Value* list = member_either(*direction, "throughputsMbps", "throughputs_mbps");
    if (!list || !list->is_array()) return best;
    for (const auto& x : *list)
        if (x.is_number() && std::isfinite(x.get<double>())) best = std::max(best, x.get<double>());
    return best;
}

// The router's error text in a direction, when it holds one.
std::optional<std::string> error_in(const json::Value* direction) {
    if (!direction || !direction->is_object()) return std::nullopt;
    const json::Value* err = json::find(*direction, "err");
    // An empty err string counts as no error.
    if (!err || !err->is_string() || err->get_ref<const std::string&>().empty()) return std::nullopt;
    return err->get<std::string>();
}

}  // namespace

std::string run_speed_test(const SpeedTestTiming& timing) {
    const SteadyClock& clock = *timing.clock;
    // When timing.sleep is set it replaces the wait; otherwise sleep_for waits on the clock with a
    // default-constructed stop token.
    auto sleep = [&](SteadyClock::duration d) {
        if (timing.sleep) timing.sleep(d);
        else sleep_for(std::stop_token{}, d, clock);
    };
    auto router = connect_router_channel();
    if (!router) return fmt::format("no router to test through: {}", router.error().compact());
    if (auto started = dish_call(*router, "start_speedtest"); !started)
        return fmt::format("could not start: {}", started.error().compact());
    // The deadline counts from the accepted start and is checked only after each poll, so the last
    // poll can land up to one interval past 90 s.
    const auto deadline = clock.now() + kSpeedTestGiveUpAfter;
    for (;;) {
        sleep(kSpeedTestPollEvery);
        auto reply = dish_call(*router, "get_speedtest_status");
        if (!reply) return fmt::format("lost the router mid-test: {}", reply.error().compact());
        auto parsed = json::parse_strict(*reply);
        if (!parsed) return fmt::format("unreadable status: {}", parsed.error().message());
        const json::Value* s = member_either(*parsed, "getSpeedtestStatus", "get_speedtest_status");
        // The status may arrive wrapped or bare, and its fields may sit under "status" or directly
        // in it.
        if (!s) s = &*parsed;
        const json::Value* t = s;
        if (s->is_object())
            if (const json::Value* status = json::find(*s, "status")) t = status;
        const json::Value* down = t->is_object() ? json::find(*t, "down") : nullptr;
        const json::Value* up = t->is_object() ? json::find(*t, "up") : nullptr;
        const json::Value* running_v = t->is_object() ? json::find(*t, "running") : nullptr;
        if (!down && !up && !running_v) return "the router returned no test status";
        // A missing or non-boolean running counts as finished, and the best throughputs seen are
        // then reported.
        bool running = running_v && running_v->is_boolean() && running_v->get<bool>();
        double best_down = best_of(down), best_up = best_of(up);
        // An error in either direction ends the test: the download's first.
        if (auto err = error_in(down)) return fmt::format("the router reported: {}", *err);
        if (auto err = error_in(up)) return fmt::format("the router reported: {}", *err);
        if (!running) return fmt::format("down {:.1f} Mbps, up {:.1f} Mbps", best_down, best_up);
        if (clock.now() >= deadline)
            return fmt::format("still running after 90s — best so far down {:.1f}, up {:.1f} Mbps", best_down,
                               best_up);
    }
}

std::string reboot_dish(std::string_view dish_address) {
    bool router_present = false;
    // The router is probed with get_status only to choose the closing text. Its channel is dropped
    // at the end of this statement, and a failed probe counts as no router.
    if (auto router = connect_router_channel(); router) router_present = dish_call(*router, "get_status").ok();
    std::string outcome;
    auto dish = connect_dish_channel(dish_address, dish_bind_interface(), kDishRequestLimitS);
    if (!dish) return fmt::format("no dish to reboot: {}", dish.error().compact());
    // A failed reboot call is reported as sent but unconfirmed, not as an error.
    outcome = dish_call(*dish, "reboot").ok() ? "reboot accepted" : "reboot sent, no confirmation";
    outcome += router_present ? " — behind a router, so the site network stays up"
                              : " — no router: this terminal is the network, and the site is unreachable until it returns";
    return outcome;
}

}  // namespace qx
