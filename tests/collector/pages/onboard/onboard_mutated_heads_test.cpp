// The onboard page's peer program under twelve clients that send it
// mutated requests (tests/support/mutated_heads.hpp), each on a connection
// of its own: every connection gets at most one well-formed answer per
// request and nothing after a refusal, the page still answers a clean
// request at the end, and the program exits cleanly (under the address
// sanitizer: with no leak and no fault found).
//
// A few thousand requests here; QX_MUTATED_HEADS=50000 makes the long run by
// hand, and QX_MUTATED_SEED another sequence.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/onboard_peer_process.hpp"
#include "tests/support/mutated_heads.hpp"
#include "tests/support/page_load.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

TEST(OnboardMutatedHeads, EachConnectionGetsAtMostOneAnswerPerRequest) {
    test::OnboardPeerProcess peer(QX_ONBOARD_PEER_EXE);
    ASSERT_GT(peer.port(), 0) << peer.output();
    test::MutatedHeadLoad::Options options;
    options.target = peer.ip();
    options.port = peer.port();
    options.clients = 12;
    options.count = test::count_from_env("QX_MUTATED_HEADS", 3000);
    options.seed = test::count_from_env("QX_MUTATED_SEED", 43);
    const auto t0 = std::chrono::steady_clock::now();
    test::MutatedHeadLoad load(options);
    // A connection takes milliseconds; one the server holds to its
    // deadline takes 12 s at most.
    EXPECT_TRUE(load.wait(std::chrono::milliseconds(60'000 + options.count * 20)))
        << load.done() << " of " << options.count << " connections done";
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("%llu mutated requests (seed %llu) from %zu clients in %lld ms: %llu answered, %llu closed without "
                "an answer, %llu held past 12 s, %llu not connected; %llu faults\n",
                static_cast<unsigned long long>(load.done()), static_cast<unsigned long long>(options.seed),
                options.clients,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<unsigned long long>(load.answered()), static_cast<unsigned long long>(load.unanswered()),
                static_cast<unsigned long long>(load.waited_out()),
                static_cast<unsigned long long>(load.not_connected()),
                static_cast<unsigned long long>(load.fault_count()));
    EXPECT_EQ(load.fault_count(), 0u);
    for (const auto& f : load.faults()) ADD_FAILURE() << f;
    EXPECT_EQ(load.not_connected(), 0u);
    EXPECT_GT(load.answered(), options.count / 4) << "too few requests were answered at all";
    const test::TimedAnswer probe = test::timed_get("127.0.4.200", peer.ip(), peer.port(), "/partial", 2s);
    EXPECT_EQ(probe.status, 200) << "a clean request after the load, within 2 s";
    const test::ProcessResult done = peer.stop(30s);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.term_signal, 0) << done.err;
    EXPECT_EQ(done.exit_code, 0) << done.err;
}

}  // namespace
}  // namespace qx::collector
