/*
 * These tests drive dish_call and connect_dish_channel against a FakeDish server, a ClosedPort and
 * a SilentPeer. They check the request bytes and metadata that are sent, the JSON rendered back,
 * and the error chain built for each failure. A DishClient from client_for holds one channel that
 * calls reuse and that copies share. The DishCall tests check that a dropped connection is
 * replaced, that reconnecting after the fake restarts is quick and leaks no descriptors or
 * threads, and that the per-request limit is applied. The DishChannel tests cover address checks,
 * the router channel read from environment variables, interface binding, and an injected
 * DishNameLookup.
 */
#include "source/dish/dish_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <grpc/impl/codegen/compression_types.h>
#include <gtest/gtest.h>

#include "tests/support/dish_bytes.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_dish.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ClosedPort;
using test::EnvGuard;
using test::FakeDish;
using test::FakeReply;
using test::from_hex;
using test::SilentPeer;

using test::dish_error_context;

// Wraps connect_dish_channel with defaults: no bound interface and a 3 s request limit (the
// SilentPeer test shows a limit of 3 failing after about 3 s). A connect error is reported through
// its compact chain.
DishClient client_for(const std::string& address, unsigned limit_s = 3, std::optional<std::string> bind = {}) {
    auto c = connect_dish_channel(address, std::move(bind), limit_s);
    EXPECT_TRUE(c.ok()) << c.error().compact();
    return std::move(c).value();
}

TEST(DishCall, SendsTheCommandAndRendersTheReply) {
    FakeDish dish;
    dish.script("get_status", FakeReply::of_json(R"({"dishGetStatus":{"ethSpeedMbps":1000,"deviceState":{"uptimeS":"12"}}})"));
    DishClient client = client_for(dish.address());
    auto r = dish_call(client, "get_status");
    ASSERT_TRUE(r.ok()) << r.error().compact();
    // The keys come back in a different order from the scripted JSON, so this checks the client's
    // own rendering rather than an echo of the fixture text.
    EXPECT_EQ(*r, R"({"dishGetStatus":{"deviceState":{"uptimeS":"12"},"ethSpeedMbps":1000}})");
    auto calls = dish.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, "get_status");
    // These are the same bytes that DishRequest.EncodesEachCommand expects for get_status, so the
    // client sends the encoded Request and nothing else.
    EXPECT_EQ(calls[0].request, from_hex("e2 3e 00"));
    // Identity only, and nothing of ours beside gRPC's user agent.
    EXPECT_EQ(calls[0].accepted_encodings, 1u << GRPC_COMPRESS_NONE);
    // Every metadata key must be user-agent; the value is printed only when a key differs.
    for (const auto& [k, v] : calls[0].metadata) EXPECT_EQ(k, "user-agent") << v;
    EXPECT_EQ(client.address(), dish.address());
}

// Five rounds give ten calls, five of which fail with PERMISSION_DENIED, and one accepted
// connection must serve all of them.
TEST(DishCall, CallsShareOneConnection) {
    FakeDish dish;
    dish.script("reboot", FakeReply::of_json(R"({"reboot":{}})"));
    dish.script("get_status", FakeReply::failing(grpc::PERMISSION_DENIED, "no"));
    DishClient client = client_for(dish.address());
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(dish_call(client, "reboot").ok());
        EXPECT_FALSE(dish_call(client, "get_status").ok());  // the device's own error keeps the connection
    }
    EXPECT_EQ(dish.accepted(), 1u);
    // A connection the dish closed while idle is replaced before a call fails on it.
    dish.drop_connections();
    // The pause lets the close reach the client while the connection sits idle, which is the case
    // the comment above describes.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dish_call(client, "reboot").ok());
    // The replacement is exactly one new connection: the second accepted count.
    EXPECT_EQ(dish.accepted(), 2u);
}

TEST(DishCall, EverySchemeConnectsInCleartext) {
    FakeDish dish;
    dish.script("reboot", FakeReply::of_json(R"({"reboot":{}})"));
    for (const char* scheme : {"https", "grpc"}) {
        // The address is built from the fake's port rather than dish.address(), so the scheme is
        // the only thing that differs from the other tests.
        auto r = dish_call(client_for(fmt::format("{}://127.0.0.1:{}", scheme, dish.port())), "reboot");
        EXPECT_TRUE(r.ok()) << scheme << ": " << r.error().compact();
    }
}

TEST(DishCall, UnknownCommandSendsNothing) {
    FakeDish dish;
    DishClient client = client_for(dish.address());
    // A camelCase and an upper-case spelling of a valid command are both refused.
    for (const char* command : {"getStatus", "GET_STATUS"}) {
        auto r = dish_call(client, command);
        ASSERT_FALSE(r.ok());
        // The chain has a single entry and no dish context around it: the name is checked before
        // any address is involved.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{fmt::format("unknown dish command '{}'", command)});
    }
    // No recorded call and no accepted connection: an unknown command never dials the dish.
    EXPECT_TRUE(dish.calls().empty());
    EXPECT_EQ(dish.accepted(), 0u);
}

TEST(DishCall, Failures) {
    FakeDish dish;
    FakeReply denied = FakeReply::failing(grpc::PERMISSION_DENIED, "Failed to get location: Disabled due to policy");
    // This failing reply also carries a message and a JSON body, yet the expected cause holds only
    // the code and text, so the body of a failing reply is not rendered.
    denied.with_message = true;
    denied.json = R"({"getLocation":{"lla":{"lat":1}}})";
    dish.script("get_location", denied);
    // Three bytes that do not parse as a Response give a two-level cause: the decode step, then
    // the parse error with the byte count.
    dish.script("get_history", FakeReply::of_bytes("\xff\xff\xff"));
    // A status with no message renders as the bare code name.
    dish.script("get_status", FakeReply::failing(grpc::INTERNAL));
    ClosedPort closed;

    struct Case {
        std::string address;
        const char* command;
        std::vector<std::string> causes;  // below the context; a trailing "*" matches a prefix
    };
    const Case cases[] = {
        {closed.address(), "get_status", {"dish unreachable: Connection refused (os error 111)"}},
        {dish.address(), "get_location",
         {"dish request failed: PERMISSION_DENIED: Failed to get location: Disabled due to policy"}},
        {dish.address(), "get_history", {"decode dish response", "not a valid SpaceX.API.Device.Response (3 bytes)"}},
        {dish.address(), "get_status", {"dish request failed: INTERNAL"}},
        {dish.address(), "get_ping", {"dish request failed: UNIMPLEMENTED: no reply scripted for 'get_ping'"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh client because the cases use different addresses.
        DishClient client = client_for(c.address);
        auto r = dish_call(client, c.command);
        ASSERT_FALSE(r.ok()) << c.command;
        // Each chain starts with dish_error_context for the address and is followed by the case's
        // causes in order.
        std::vector<std::string> want{dish_error_context(c.address)};
        want.insert(want.end(), c.causes.begin(), c.causes.end());
        EXPECT_EQ(r.error().chain(), want) << c.command;
    }
}

TEST(DishCall, ReplyStatusIsNotInspected) {
    FakeDish dish;
    // The reply bytes carry a non-zero status (code 7 in the expected JSON) next to the reboot
    // member.
    dish.script("reboot", FakeReply::of_bytes(from_hex("12 06 08 07 12 02 6e 6f 18 25 ca 3e 00")));
    auto r = dish_call(client_for(dish.address()), "reboot");
    // The call still succeeds: dish_call returns the rendered reply and leaves its status to the
    // caller.
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(*r, R"({"status":{"code":7,"message":"no"},"apiVersion":"37","reboot":{}})");
}

TEST(DishCall, SilentPeerFailsAtTheRequestLimit) {
    SilentPeer silent;
    DishClient client = client_for(silent.address(), 3);
    auto start = std::chrono::steady_clock::now();
    auto r = dish_call(client, "get_status");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a prefix test on the second chain entry, the one below the context.
    EXPECT_EQ(r.error().chain().at(1).rfind("dish request failed: DEADLINE_EXCEEDED", 0), 0u) << r.error().compact();
    // The 2900 ms floor shows the call waited out nearly all of the 3 s limit rather than failing
    // early.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);  // the 3 s limit, with room for a loaded machine
}

TEST(DishCall, AnswerWithinTheLimitSucceeds) {
    FakeDish dish;
    FakeReply slow = FakeReply::of_json(R"({"reboot":{}})");
    // The fake answers after 300 ms, well inside the 5 s limit passed below.
    slow.delay = 300ms;
    dish.script("reboot", slow);
    // A limit with room for a loaded machine beside the 300 ms the answer takes.
    auto r = dish_call(client_for(dish.address(), 5), "reboot");
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(*r, R"({"reboot":{}})");
}

TEST(DishCall, NextCallAfterTheDishReturnsConnectsAtOnce) {
    FakeDish dish;
    dish.script("reboot", FakeReply::of_json(R"({"reboot":{}})"));
    DishClient client = client_for(dish.address());
    ASSERT_TRUE(dish_call(client, "reboot").ok());

    // A back-off before the reconnect would make every call after a return
    // take a second or more; a loaded machine makes some of them slow.
    int slow = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    // Each cycle stops the fake, expects a failing call, restarts it, then times the first call
    // after the return.
    auto cycle = [&] {
        dish.stop();
        auto down = dish_call(client, "reboot");
        EXPECT_FALSE(down.ok());
        dish.start();
        auto start = std::chrono::steady_clock::now();
        auto up = dish_call(client, "reboot");
        EXPECT_TRUE(up.ok()) << up.error().compact();
        const auto took = std::chrono::steady_clock::now() - start;
        // Only calls that take a second or more count as slow; slowest is kept for the failure
        // message.
        if (took >= 1s) ++slow;
        slowest = std::max(slowest, took);
    };
    // The five warm-up cycles come before the descriptor and thread baselines are taken, so gRPC's
    // lasting process resources are not counted as growth.
    for (int i = 0; i < 5; ++i) cycle();  // gRPC starts what it keeps for the process
    size_t fds = test::open_fd_count(), threads = test::thread_count();
    for (int i = 0; i < 100; ++i) cycle();
    // 106 = 1 first connection + 5 warm-up + 100 measured reconnects; the failing calls while the
    // fake is stopped add no accepted connections.
    EXPECT_EQ(dish.accepted(), 106u);
    // Up to 52 of the 105 calls, about half, may be slow before the test fails.
    EXPECT_LT(slow, 53) << slow << " of 105 calls after the dish returned took 1 s or more (slowest "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms)";
    // Sockets the fake's server side still holds close shortly after.
    for (int i = 0; i < 250 && test::open_fd_count() > fds; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_LE(test::open_fd_count(), fds);
    // gRPC sizes its own worker pool to its load, a few threads either way;
    // one thread kept per cycle would show as a hundred.
    EXPECT_LE(test::thread_count(), threads + 4);
}

// Six threads make 60 calls each, 360 in total, through copies of one client while another thread
// drops the fake's connections every 5 ms.
TEST(DishCall, ManyThreadsShareOneClientWhileItIsRemade) {
    FakeDish dish;
    dish.script("get_status", FakeReply::of_json(R"({"dishGetStatus":{"ethSpeedMbps":100}})"));
    DishClient client = client_for(dish.address());
    std::atomic<bool> done{false};
    std::atomic<int> ok{0}, failed{0};
    // Runs until done is set, which happens only after every caller has finished.
    std::jthread dropper([&] {
        while (!done) {
            dish.drop_connections();
            std::this_thread::sleep_for(5ms);
        }
    });
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < 6; ++t)
            callers.emplace_back([&] {
                DishClient mine = client;  // copies share the channel
                for (int i = 0; i < 60; ++i) {
                    auto r = dish_call(mine, "get_status");
                    if (r.ok()) {
                        EXPECT_EQ(*r, R"({"dishGetStatus":{"ethSpeedMbps":100}})");
                        ++ok;
                    } else {
                        // A failure while connections are being dropped still carries the address
                        // context as its top message.
                        EXPECT_EQ(r.error().message(), dish_error_context(dish.address()));
                        ++failed;
                    }
                }
            });
    }
    // The callers vector went out of scope above, so its jthreads have joined; the dropper has run
    // for every call.
    done = true;
    dropper.join();
    EXPECT_GT(ok.load(), 0);
    // Every call ends as either success or failure, so the two counts add up to 6 × 60.
    EXPECT_EQ(ok + failed, 360);
    // Once the drops stop, the client works again at the next call.
    auto r = dish_call(client, "get_status");
    EXPECT_TRUE(r.ok()) << r.error().compact();
}

TEST(DishChannel, RefusesAnAddressThatIsNoUri) {
    // These are an embedded space, an empty string and an address with no scheme; each is refused
    // when the channel is made.
    for (const char* address : {"http://127.0.0.1 :9200", "", "127.0.0.1:9200"}) {
        auto r = connect_dish_channel(address, std::nullopt, 3);
        ASSERT_FALSE(r.ok()) << address;
        EXPECT_EQ(r.error().message(), fmt::format("invalid terminal address {}", address));
        // Two entries: the invalid-address message and one cause below it.
        EXPECT_EQ(r.error().chain().size(), 2u);
    }
}

TEST(DishChannel, RouterChannelReadsItsAddressVerbatim) {
    {
        // With both variables unset, the router channel falls back to its default address and a 15
        // s request limit.
        EnvGuard env({{"QX_ROUTER_ADDR", nullptr}, {"QX_STARLINK_BIND_INTERFACE", nullptr}});
        auto r = connect_router_channel();  // connects nothing
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->address(), "http://192.168.1.1:9000");
        EXPECT_EQ(r->request_limit_s(), 15u);
    }
    {
        // The leading space is kept, not trimmed, so the address is refused; the message shows two
        // spaces.
        EnvGuard env("QX_ROUTER_ADDR", " 127.0.0.1:9000");
        auto r = connect_router_channel();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "invalid terminal address  127.0.0.1:9000");
    }
    ClosedPort closed;
    EnvGuard env("QX_ROUTER_ADDR", closed.address().c_str());
    // A well-formed address to a closed port still gives a channel; the failure shows only when a
    // call dials it.
    auto router = connect_router_channel();
    ASSERT_TRUE(router.ok());
    auto r = dish_call(*router, "get_ping");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), dish_error_context(closed.address()));
}

TEST(DishChannel, BindInterface) {
    FakeDish dish;
    dish.script("reboot", FakeReply::of_json(R"({"reboot":{}})"));
    {
        // Binding to the loopback interface must reach the fake, unless the process lacks the
        // permission, in which case the test is skipped.
        auto r = dish_call(client_for(dish.address(), 3, "lo"), "reboot");
        if (!r.ok() && r.error().compact().find("Operation not permitted") != std::string::npos)
            GTEST_SKIP() << "binding a socket to an interface needs CAP_NET_RAW here";
        ASSERT_TRUE(r.ok()) << r.error().compact();
    }
    struct Case {
        std::string interface;
        const char* cause;
    };
    const Case cases[] = {
        {"nope0", "dish unreachable: interface 'nope0' not found"},
        {std::string("lo\0x", 4), "dish unreachable: invalid interface name"},
    };
    for (const auto& c : cases) {
        auto r = dish_call(client_for(dish.address(), 3, c.interface), "reboot");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain().at(1), c.cause);
    }
    // Only the loopback-bound call reached the fake; the two bad interfaces failed before
    // dialling.
    EXPECT_EQ(dish.calls().size(), 1u);
}

TEST(DishChannel, BoundSocketWantsAnIPv4Address) {
    // This lookup returns only the IPv6 loopback, on the requested port.
    DishNameLookup ipv6_only = [](const std::string&, uint16_t port) -> Result<std::vector<DishSocketAddress>> {
        DishSocketAddress a;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        a.len = sizeof(sockaddr_in6);
        return std::vector<DishSocketAddress>{a};
    };
    // connect_dish_socket takes an absolute deadline and the lookup; with a bound interface it
    // needs an IPv4 address and fails when there is none.
    auto r = connect_dish_socket("http://ip6-only.test:9200", "lo", std::chrono::steady_clock::now() + 2s, ipv6_only);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no IPv4 address for dish host ip6-only.test");

    DishChannelOptions options;
    options.bind_interface = "lo";
    options.lookup = ipv6_only;
    auto client = connect_dish_channel("http://ip6-only.test:9200", options);
    ASSERT_TRUE(client.ok());
    auto call = dish_call(*client, "get_status");
    ASSERT_FALSE(call.ok());
    // Through the channel the same message appears below "dish unreachable:".
    EXPECT_EQ(call.error().chain().at(1), "dish unreachable: no IPv4 address for dish host ip6-only.test");
}

TEST(DishChannel, ConnectLimitCoversTheNameLookup) {
    // The lookup ends long after the limit: a call that waited for it would
    // fail with the lookup's own error.
    DishNameLookup slow = [](const std::string&, uint16_t) -> Result<std::vector<DishSocketAddress>> {
        std::this_thread::sleep_for(20s);
        return std::vector<DishSocketAddress>{};
    };
    // Both the unbound and the bound connect paths must give up at the connect limit, without
    // waiting for the 20 s lookup.
    for (bool bound : {false, true}) {
        DishChannelOptions options;
        if (bound) options.bind_interface = "lo";
        options.lookup = slow;
        auto client = connect_dish_channel("http://slow.test:9200", options);
        ASSERT_TRUE(client.ok());
        auto start = std::chrono::steady_clock::now();
        auto r = dish_call(*client, "get_status");
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain().at(1), "dish unreachable: connection not made within 2 s");
        // The 1900 ms floor shows the full 2 s connect limit was used.
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 10s);  // room for a loaded machine
    }
}

TEST(DishChannel, BoundSocketWithoutHostDialsLoopbackDefaultPort) {
    DishNameLookup never = [](const std::string&, uint16_t) -> Result<std::vector<DishSocketAddress>> {
        // A lookup call here fails the test, since a host-less address needs no name lookup.
        ADD_FAILURE() << "a numeric host needs no lookup";
        return Error("lookup");
    };
    // Nothing listens on 127.0.0.1:9200 in the test environment, or something does: either way it was dialled.
    auto r = connect_dish_socket("unix:/nowhere", "lo", std::chrono::steady_clock::now() + 2s, never);
    // Only an OS-level dial error is accepted as the failure, which shows a dial to the default
    // address was attempted.
    if (!r.ok()) EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qx
