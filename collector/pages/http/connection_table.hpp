// The pages' server's connection table: which connections are open, where
// each is (its phase and since when), how many each peer address holds,
// which requests run and which wait for their turn, the bytes answers hold
// unsent, and which connection ends when a new one needs room or the
// answers pass their bound. Plain data: connections are ids, peers their
// address's bytes, times are given by the caller; the socket I/O
// (http_server.cpp) tells it what happened and does what it answers.
//
// Admission: a peer holds at most `max_per_peer` connections; with the
// table full, a new one ends another (room_for says which) or is refused.
// Turns: requests run `threads` at a time (those of peers holding more
// connections than a browser opens, one fewer, so that a thread stays for
// everyone else). The ones waiting for a turn are taken round-robin across
// peers, whatever connections each holds: first the oldest request of the
// peer whose last turn began longest ago (or never), so that no peer's
// requests all go before another's; while the answers hold half their
// bound unsent, only those of peers whose answers hold nothing unsent.
// Unsent: past `answer_memory` in all, the answer of the peer whose answers
// hold most, the one waiting longest, is ended to make room (one being
// written, or one the kernel holds for a peer that has ended its side).
//
// Thread contract: none of its own; every call needs the owner's lock.
// Hooks run inside the call that causes them, under that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qx::collector::http {

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;  // 0 is no connection

    // Where a connection is, for its timer and for making room.
    enum class Phase {
        fresh,      // open, nothing received yet
        idle,       // answered, nothing of the next request yet
        head,       // part of a request's head received
        queued,     // its request waiting for a turn to run
        busy,       // a request being run, or its body read
        answering,  // its answer being written
        draining,   // refused, or answered with a close: the rest is dropped
        closed,
    };

    struct Bounds {
        unsigned max_connections = 256;
        unsigned max_per_peer = 64;
        unsigned threads = 2;
        uint64_t answer_memory = 16u << 20;
    };

    struct Peer {
        unsigned held = 0;              // connections in the table
        unsigned fresh = 0;             // of those, ones that have sent nothing
        uint64_t unsent = 0;            // bytes its answers hold unsent
        Clock::time_point lost{};       // one refused or ended to make room
        uint64_t last_turn = 0;         // when its last turn began, in turns given; 0: never
    };

    // Called when a waiting request's turn is given to connection `id`;
    // false when that connection can no longer take it (it is ending), and
    // the turn goes to the next.
    using TurnHook = std::function<bool(Id)>;
    // Whether bytes wait to be read on a connection that has sent nothing
    // so far (its first request is on its way).
    using UnreadProbe = std::function<bool(Id)>;

    ConnectionTable(Bounds bounds, TurnHook on_turn);

    // A new connection from `peer`: its id (0: refused, by the peer's bound,
    // a full table with nothing to end, or a stop), and the connection
    // ended to make room for it (0: none), which is out of the table
    // already; `ended` names what happened when the table was full.
    struct Admission {
        Id id = 0;
        Id evicted = 0;
        std::string_view ended;
        // Refused as its peer holds max_per_peer connections already: the
        // server answers it that it is busy, rather than ending it unsaid.
        bool peer_full = false;
    };
    Admission admit(const std::string& peer, Clock::time_point now, const UnreadProbe& unread);
    // No connection is admitted from now on.
    void stop() { stopping_ = true; }
    bool stopping() const { return stopping_; }
    // A connection of `peer` refused before it reached the table.
    void refused(const std::string& peer, Clock::time_point now) { peers_[peer].lost = now; }

    bool contains(Id id) const { return entries_.contains(id); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // A listed connection's phase (closed when not listed).
    Phase phase(Id id) const;
    // The connections a request is in progress on: from its first bytes
    // until its answer is out and, for one that closes, the kernel has sent
    // it (head, queued, busy, answering, draining, or bytes heard).
    size_t serving() const;
    // `id` moves to phase `p` as of `now`; nothing when it is not listed.
    void enter(Id id, Phase p, Clock::time_point now);
    // Bytes of a request came on `id`, fresh or idle so far: until its next
    // phase, it is no longer one that has sent nothing or waits between
    // requests, but one whose request waits for its turn.
    void heard(Id id);
    // `id`'s phase goes on, restarted at `now` (a write of its answer began).
    void touch(Id id, Clock::time_point now);

    // `id`'s request is read: true when it runs now (its turn begun), false
    // when it waits for its turn.
    bool ready(Id id, Clock::time_point now);
    // `id`'s request stops waiting for its turn (its deadline passed): busy,
    // though with no turn.
    void stop_waiting(Id id, Clock::time_point now);
    // `id`'s turn is over (listed or not); waiting requests may run.
    void end_turn(Id id, Clock::time_point now);

    // `id`'s answer holds `bytes` more unsent; past the bound in all, others
    // are ended to make room: those, out of the count already (they stay
    // listed until they close).
    std::vector<Id> hold(Id id, uint64_t bytes, Clock::time_point now);
    // `id`'s answer no longer counts as unsent.
    void release(Id id, Clock::time_point now);
    // Takes `id` out of the table; true when the table is then empty.
    bool unlist(Id id, Clock::time_point now);

    // For tests and figures.
    const Peer* peer(const std::string& key) const;
    unsigned running() const { return static_cast<unsigned>(turns_.size()); }
    uint64_t unsent() const { return unsent_; }
    uint64_t holding(Id id) const;
    size_t waiting() const { return waiting_.size(); }

private:
    struct Entry {
        std::string peer;
        Phase phase = Phase::fresh;
        Clock::time_point since{};
        uint64_t holding = 0;  // bytes its answer counts as unsent
        bool heard = false;    // fresh or idle, with bytes of a request read
    };

    Id room_for(const std::string& peer, Clock::time_point now, const UnreadProbe& unread);
    bool may_run(const Entry& e) const;
    void begin_turn(Id id, Entry& e, Clock::time_point now);
    void begin_turns(Clock::time_point now);

    Bounds bounds_;
    TurnHook on_turn_;
    bool stopping_ = false;
    // In the order they came in, so that ties go to the oldest.
    std::map<Id, Entry> entries_;
    std::unordered_map<std::string, Peer> peers_;
    Id next_id_ = 1;
    // The turns running, each whether it is one of a peer holding many
    // connections (a turn outlives its connection's place in the table).
    std::unordered_map<Id, bool> turns_;
    unsigned running_many_ = 0;
    uint64_t turns_given_ = 0;
    std::vector<Id> waiting_;
    uint64_t unsent_ = 0;
};

}  // namespace qx::collector::http
