// The pages' connection table on its own, without a socket: a peer's bound
// and which connection a full table ends for a new one, the turns requests
// take across peers, and the answers' unsent bound.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/pages/http/connection_table.hpp"

namespace qx::collector::http {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionTable::Phase;
using Id = ConnectionTable::Id;

// A table with its turns recorded, on a clock the test moves.
struct TableFixture {
    explicit TableFixture(ConnectionTable::Bounds b)
        : table(b, [this](Id id) {
              given.push_back(id);
              return true;
          }) {}

    // A connection from `peer` that the table takes.
    Id open(const std::string& peer) {
        const auto a = table.admit(peer, now, nullptr);
        EXPECT_NE(a.id, 0u) << peer << " refused";
        return a.id;
    }
    // `n` connections from `peer`.
    std::vector<Id> open(const std::string& peer, int n) {
        std::vector<Id> ids;
        for (int i = 0; i < n; ++i) ids.push_back(open(peer));
        return ids;
    }

    ConnectionTable::Clock::time_point now = ConnectionTable::Clock::time_point{} + 100s;
    std::vector<Id> given;
    ConnectionTable table;
};

ConnectionTable::Bounds table_bounds(unsigned connections, unsigned per_peer, unsigned threads = 2,
                                     uint64_t answer_memory = 1000) {
    return ConnectionTable::Bounds{connections, per_peer, threads, answer_memory};
}

// A request is in progress on a connection from its first bytes until its
// answer is out (and, for one that closes, sent): what a page waits for
// before its process ends.
TEST(ConnectionTable, ServingCountsTheConnectionsARequestIsInProgressOn) {
    struct Case {
        const char* name;
        Phase phase;
        bool heard;
        size_t serving;
    } cases[] = {
        {"fresh", Phase::fresh, false, 0},       {"fresh, first bytes read", Phase::fresh, true, 1},
        {"idle", Phase::idle, false, 0},         {"idle, next request's bytes read", Phase::idle, true, 1},
        {"head", Phase::head, false, 1},         {"queued", Phase::queued, false, 1},
        {"busy", Phase::busy, false, 1},         {"answering", Phase::answering, false, 1},
        {"draining", Phase::draining, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture f(table_bounds(10, 10));
        const Id id = f.open("a");
        f.open("b");  // a spare connection, never counted
        f.table.enter(id, c.phase, f.now);
        if (c.heard) f.table.heard(id);
        EXPECT_EQ(f.table.serving(), c.serving);
        f.table.unlist(id, f.now);
        EXPECT_EQ(f.table.serving(), 0u) << "once out of the table";
    }
}

TEST(ConnectionTable, APeerHoldsNoMoreThanItsBound) {
    TableFixture f(table_bounds(10, 3));
    f.open("a", 3);
    const auto a = f.table.admit("a", f.now, nullptr);
    EXPECT_EQ(a.id, 0u);
    EXPECT_EQ(a.evicted, 0u);
    EXPECT_EQ(f.table.peer("a")->held, 3u);
    EXPECT_EQ(f.table.peer("a")->lost, f.now) << "a refusal counts as a loss";
    EXPECT_NE(f.table.admit("b", f.now, nullptr).id, 0u) << "another peer is not held to the first one's bound";
}

// Which connection a full table ends for a new peer's connection, by what
// the others are doing.
TEST(ConnectionTable, AFullTableEndsTheConnectionThatCostsLeast) {
    struct Case {
        const char* name;
        // The crowding peer's connections' phases (it holds them all).
        std::vector<Phase> crowd;
        // How long since they entered them.
        std::chrono::seconds age;
        // Whether bytes wait unread on its silent ones.
        bool unread;
        // The index of the one ended; -1: the new one is refused.
        int ended;
    };
    const std::vector<Case> cases = {
        {"a silent one, the oldest", {Phase::idle, Phase::fresh, Phase::fresh, Phase::head}, 0s, false, 1},
        {"silent ones with their requests on the way: an unfinished head instead",
         {Phase::idle, Phase::fresh, Phase::fresh, Phase::head}, 0s, true, 3},
        {"a head before one between requests", {Phase::idle, Phase::busy, Phase::head, Phase::idle}, 5s, false, 2},
        {"one between requests", {Phase::busy, Phase::idle, Phase::answering, Phase::idle}, 0s, false, 1},
        {"an answer lagging", {Phase::busy, Phase::answering, Phase::busy, Phase::busy}, 2s, false, 1},
        {"nothing: every one runs a request or answers at its rate",
         {Phase::busy, Phase::answering, Phase::busy, Phase::busy}, 0s, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture f(table_bounds(static_cast<unsigned>(c.crowd.size()), 16));
        const auto ids = f.open("crowd", static_cast<int>(c.crowd.size()));
        for (size_t i = 0; i < ids.size(); ++i)
            f.table.enter(ids[i], c.crowd[i], f.now + std::chrono::milliseconds(i));
        f.now += c.age;
        const auto a = f.table.admit("new", f.now, [&](Id) { return c.unread; });
        if (c.ended < 0) {
            EXPECT_EQ(a.id, 0u);
            EXPECT_EQ(a.evicted, 0u);
            EXPECT_EQ(a.ended, "connection table full: a new connection refused");
            continue;
        }
        EXPECT_NE(a.id, 0u);
        EXPECT_EQ(a.evicted, ids[static_cast<size_t>(c.ended)]);
        EXPECT_FALSE(f.table.contains(a.evicted));
        EXPECT_EQ(f.table.size(), c.crowd.size());
        EXPECT_EQ(f.table.peer("crowd")->held, c.crowd.size() - 1);
    }
}

// A browser's request read and about to wait for its turn, beside a busier
// peer's connections between requests, when a new peer comes to a full
// table: however long the request took to be read, the browser keeps it.
TEST(ConnectionTable, ARequestReadIsNotTakenForASilentConnection) {
    for (const auto read_after : {0s, 2s}) {
        SCOPED_TRACE(read_after.count());
        TableFixture f(table_bounds(9, 16));
        const auto busier = f.open("busier", 7);
        for (const Id id : busier) f.table.enter(id, Phase::idle, f.now);
        const Id download = f.open("browser");
        f.table.enter(download, Phase::answering, f.now);
        const Id page = f.open("browser");
        f.now += read_after;
        f.table.heard(page);
        const auto a = f.table.admit("new", f.now, [](Id) { return false; });
        EXPECT_NE(a.id, 0u) << "the new peer was refused";
        EXPECT_TRUE(f.table.contains(page)) << "the browser's request was ended";
        EXPECT_EQ(f.table.peer("busier")->held, 6u);
    }
}

TEST(ConnectionTable, PeersAlikeNeverTakeEachOthersSilentPlaces) {
    // Two peers with two silent connections each fill the table: a third
    // connection of either is refused, not given the other's place.
    TableFixture f(table_bounds(4, 16));
    f.open("a", 2);
    f.open("b", 2);
    f.now += 5s;
    EXPECT_EQ(f.table.admit("a", f.now, nullptr).id, 0u);
    EXPECT_EQ(f.table.admit("b", f.now, nullptr).id, 0u);
    // A new peer's first one takes a place.
    EXPECT_NE(f.table.admit("c", f.now, nullptr).id, 0u);
}

TEST(ConnectionTable, RequestsRunAsManyAtATimeAsThreadsThenInTurn) {
    TableFixture f(table_bounds(16, 16, 2));
    const Id a = f.open("a"), b = f.open("b"), c = f.open("c");
    EXPECT_TRUE(f.table.ready(a, f.now));
    EXPECT_TRUE(f.table.ready(b, f.now));
    EXPECT_FALSE(f.table.ready(c, f.now));
    EXPECT_EQ(f.table.phase(c), Phase::queued);
    EXPECT_EQ(f.table.running(), 2u);
    f.table.end_turn(a, f.now);
    EXPECT_EQ(f.given, std::vector<Id>{c});
    EXPECT_EQ(f.table.phase(c), Phase::busy);
    EXPECT_EQ(f.table.running(), 2u);
}

// Which waiting request has the next turn: round-robin across peers,
// whatever connections each holds.
TEST(ConnectionTable, WaitingRequestsTakeTurnsAcrossPeers) {
    struct Case {
        const char* name;
        // The peers' connections, opened in this order: each a peer's name.
        std::vector<std::string> conns;
        // The order their requests come in, as indexes into `conns`; the
        // first runs at once (one thread), the rest wait.
        std::vector<size_t> ready;
        // The order the waiting ones have their turns, each ending before
        // the next.
        std::vector<size_t> turns;
    };
    const std::vector<Case> cases = {
        {"one peer's six before another's eight, alternate",
         {"six", "six", "six", "six", "six", "six", "eight", "eight", "eight", "eight", "eight", "eight", "eight",
          "eight"},
         {0, 1, 2, 3, 6, 7, 8},
         {6, 1, 7, 2, 8, 3}},
        {"a peer with one request beside one with many has the next turn",
         {"a", "a", "a", "b"},
         {0, 1, 2, 3},
         {3, 1, 2}},
        {"peers with one connection each: in the order they came",
         {"a", "b", "c", "d"},
         {0, 2, 1, 3},
         {2, 1, 3}},
        {"a peer served lately waits behind those served before it",
         {"a", "b", "c", "a"},
         {0, 1, 3, 2},
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableFixture f(table_bounds(32, 16, 1));
        std::vector<Id> ids;
        for (const std::string& peer : c.conns) ids.push_back(f.open(peer));
        for (size_t i = 0; i < c.ready.size(); ++i)
            EXPECT_EQ(f.table.ready(ids[c.ready[i]], f.now), i == 0);
        Id running = ids[c.ready[0]];
        for (size_t i = 0; i < c.turns.size(); ++i) {
            f.given.clear();
            f.table.end_turn(running, f.now);
            ASSERT_EQ(f.given.size(), 1u) << "turn " << i;
            EXPECT_EQ(f.given[0], ids[c.turns[i]]) << "turn " << i;
            running = f.given[0];
        }
    }
}

TEST(ConnectionTable, ATurnRefusedByItsEndingConnectionGoesToTheNext) {
    std::vector<Id> asked;
    Id ending = 0;
    ConnectionTable table(table_bounds(16, 16, 1), [&](Id id) {
        asked.push_back(id);
        return id != ending;
    });
    const auto now = ConnectionTable::Clock::time_point{} + 100s;
    const Id a = table.admit("a", now, nullptr).id, b = table.admit("b", now, nullptr).id,
             c = table.admit("c", now, nullptr).id;
    ASSERT_TRUE(table.ready(a, now));
    ASSERT_FALSE(table.ready(b, now));
    ASSERT_FALSE(table.ready(c, now));
    ending = b;
    table.end_turn(a, now);
    EXPECT_EQ(asked, (std::vector<Id>{b, c}));
    EXPECT_EQ(table.running(), 1u);
    EXPECT_EQ(table.waiting(), 0u);
}

TEST(ConnectionTable, AWaitingRequestPastItsDeadlineLeavesTheQueue) {
    TableFixture f(table_bounds(16, 16, 1));
    const Id a = f.open("a"), b = f.open("b");
    ASSERT_TRUE(f.table.ready(a, f.now));
    ASSERT_FALSE(f.table.ready(b, f.now));
    f.table.stop_waiting(b, f.now);
    EXPECT_EQ(f.table.phase(b), Phase::busy);
    f.table.end_turn(a, f.now);
    EXPECT_TRUE(f.given.empty()) << "a request no longer waiting was given a turn";
}

TEST(ConnectionTable, APeerHoldingManyConnectionsLeavesAThreadToOthers) {
    TableFixture f(table_bounds(32, 16, 2));
    const auto many = f.open("many", 8);
    const Id other = f.open("other");
    EXPECT_TRUE(f.table.ready(many[0], f.now));
    EXPECT_FALSE(f.table.ready(many[1], f.now)) << "a peer holding more than a browser opens took both threads";
    EXPECT_TRUE(f.table.ready(other, f.now));
}

TEST(ConnectionTable, WhileAnswersHoldHalfTheirBoundOnlyPeersHoldingNothingRun) {
    TableFixture f(table_bounds(16, 16, 4, 1000));
    const Id a1 = f.open("a"), a2 = f.open("a"), b = f.open("b");
    ASSERT_TRUE(f.table.ready(a1, f.now));
    f.table.enter(a1, Phase::answering, f.now);
    EXPECT_TRUE(f.table.hold(a1, 600, f.now).empty());
    f.table.end_turn(a1, f.now);
    EXPECT_FALSE(f.table.ready(a2, f.now)) << "the peer holding answers unsent ran past half the bound";
    EXPECT_TRUE(f.table.ready(b, f.now));
    f.table.release(a1, f.now);
    EXPECT_EQ(f.given, std::vector<Id>{a2}) << "the release did not give the waiting request its turn";
}

TEST(ConnectionTable, AnswersPastTheirBoundEndThoseOfThePeerHoldingMost) {
    TableFixture f(table_bounds(16, 16, 4, 1000));
    const Id a1 = f.open("a"), a2 = f.open("a"), b = f.open("b"), c = f.open("c");
    for (const Id id : {a1, a2, b, c}) f.table.enter(id, Phase::answering, f.now);
    f.table.touch(a2, f.now + 1s);
    EXPECT_TRUE(f.table.hold(a2, 300, f.now).empty());
    EXPECT_TRUE(f.table.hold(a1, 300, f.now).empty());
    EXPECT_TRUE(f.table.hold(b, 350, f.now).empty());
    EXPECT_EQ(f.table.unsent(), 950u);
    // Peer a holds 600 in two answers, the older first.
    EXPECT_EQ(f.table.hold(c, 100, f.now), std::vector<Id>{a1});
    EXPECT_EQ(f.table.unsent(), 750u);
    EXPECT_EQ(f.table.holding(a1), 0u);
    EXPECT_TRUE(f.table.contains(a1)) << "ended, but listed until it closes";
}

TEST(ConnectionTable, ALeavingConnectionGivesBackItsPlaceAndItsAnswer) {
    TableFixture f(table_bounds(2, 16, 1, 1000));
    const Id a = f.open("a"), b = f.open("b");
    ASSERT_TRUE(f.table.ready(a, f.now));
    ASSERT_FALSE(f.table.ready(b, f.now));
    f.table.enter(a, Phase::answering, f.now);
    f.table.hold(a, 700, f.now);
    f.table.end_turn(a, f.now);
    EXPECT_FALSE(f.table.unlist(b, f.now));
    EXPECT_EQ(f.table.waiting(), 0u) << "a connection gone still waits for its turn";
    EXPECT_TRUE(f.table.unlist(a, f.now));
    EXPECT_EQ(f.table.unsent(), 0u);
    EXPECT_EQ(f.table.peer("a")->held, 0u);
    EXPECT_EQ(f.table.peer("a")->unsent, 0u);
}

}  // namespace
}  // namespace qx::collector::http
