#include "collector/pages/http/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace qx::collector::http {
namespace {

// A connection that has sent nothing is not ended to make room before it
// is this old, so that a new peer's first bytes can arrive; a peer that
// lost a connection this recently takes no room from one that holds as
// many as it would.
constexpr std::chrono::seconds kTableFirstBytesGrace{1};
// A write of an answer waiting this long: the peer lags.
constexpr std::chrono::seconds kTableLagAfter{1};
// The connections a browser opens to a host.
constexpr unsigned kTableBrowserConnections = 6;

}  // namespace

ConnectionTable::ConnectionTable(Bounds bounds, TurnHook on_turn) : bounds_(bounds), on_turn_(std::move(on_turn)) {}

ConnectionTable::Phase ConnectionTable::phase(Id id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? Phase::closed : it->second.phase;
}

const ConnectionTable::Peer* ConnectionTable::peer(const std::string& key) const {
    const auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

uint64_t ConnectionTable::holding(Id id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? 0 : it->second.holding;
}

size_t ConnectionTable::serving() const {
    size_t n = 0;
    for (const auto& [id, e] : entries_) {
        switch (e.phase) {
            case Phase::head:
            case Phase::queued:
            case Phase::busy:
            case Phase::answering:
            case Phase::draining:
                ++n;
                break;
            case Phase::fresh:
            case Phase::idle:
                n += e.heard ? 1 : 0;
                break;
            case Phase::closed:
                break;
        }
    }
    return n;
}

void ConnectionTable::enter(Id id, Phase p, Clock::time_point now) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.phase == Phase::fresh && p != Phase::fresh) --peers_[e.peer].fresh;
    e.phase = p;
    e.since = now;
    e.heard = false;
}

void ConnectionTable::heard(Id id) {
    const auto it = entries_.find(id);
    if (it != entries_.end() && (it->second.phase == Phase::fresh || it->second.phase == Phase::idle))
        it->second.heard = true;
}

void ConnectionTable::touch(Id id, Clock::time_point now) {
    if (const auto it = entries_.find(id); it != entries_.end()) it->second.since = now;
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& peer, Clock::time_point now,
                                                  const UnreadProbe& unread) {
    Admission out;
    if (peers_.size() > 4 * static_cast<size_t>(bounds_.max_connections) + 64)
        std::erase_if(peers_, [&](const auto& p) {
            return p.second.held == 0 && now - p.second.lost >= kTableFirstBytesGrace;
        });
    Peer& mine = peers_[peer];
    if (entries_.size() >= bounds_.max_connections && mine.held < bounds_.max_per_peer && !stopping_) {
        const Id victim = room_for(peer, now, unread);
        if (victim != 0) {
            peers_[entries_.at(victim).peer].lost = now;
            unlist(victim, now);
            out.evicted = victim;
            out.ended = "connection table full: a connection ended to make room";
        } else {
            out.ended = "connection table full: a new connection refused";
        }
    }
    Peer& again = peers_[peer];
    if (stopping_ || again.held >= bounds_.max_per_peer || (out.evicted == 0 && !out.ended.empty())) {
        again.lost = now;
        out.peer_full = !stopping_ && again.held >= bounds_.max_per_peer;
        return out;
    }
    out.id = next_id_++;
    entries_.emplace(out.id, Entry{peer, Phase::fresh, now, 0, false});
    ++again.held;
    ++again.fresh;
    return out;
}

// With the table full and a new connection from `peer`: the connection to
// end for it, or none when the new one is refused instead. One running a
// request, taking a body at its rate or an answer taken at its rate is
// never ended, nor, for a peer that would hold more connections than a
// browser opens, one of a peer holding no more. First one that has sent
// nothing, of the peers that hold most of those, the oldest, and only of a
// peer that holds more of them than the new one's would, or as many when
// that has lost none lately and the one ended is past the grace for first
// bytes: so silent connections coming straight back never take each
// other's place, and a new peer's first connection is not ended before its
// request can arrive. Then, of a peer that would still hold twice as many
// as the new one's (or, for a peer that would hold no more than a browser
// opens, of any peer holding more), one whose request is not read (past
// the grace, unless its peer holds more connections than a browser opens),
// is sending a head or drains, or of a peer holding more than a browser
// opens, one whose request waits for its turn or whose answer lags; then,
// while no connection is silent, one that has served requests and waits
// for the next; last, one of a peer holding no more than a browser opens
// whose request waits for its turn or whose answer lags. Each of the peers
// holding the most connections, the longest in its phase.
ConnectionTable::Id ConnectionTable::room_for(const std::string& peer, Clock::time_point now,
                                              const UnreadProbe& unread) {
    const Peer mine = peers_[peer];
    const bool hot = now - mine.lost < kTableFirstBytesGrace;
    const bool browser = mine.held < kTableBrowserConnections;
    struct Candidate {
        unsigned fresh;
        Clock::time_point since;
        Id id;
    };
    std::vector<Candidate> silent;
    struct Best {
        Id id = 0;
        unsigned held = 0;
        Clock::time_point since{};
    };
    Best lagging, polling, waiting_page;
    bool any_silent = false;
    for (const auto& entry : entries_) {
        // Named, not bound: the lambda below captures them.
        const Id id = entry.first;
        const auto& c = entry.second;
        // One whose request is read, and not yet queued or run, waits for
        // its turn as far as making room goes.
        const Phase phase = c.heard ? Phase::queued : c.phase;
        any_silent = any_silent || phase == Phase::fresh;
        if (c.peer == peer) continue;
        const Peer& theirs = peers_[c.peer];
        const bool many = theirs.held > kTableBrowserConnections;
        if (!browser && !many) continue;
        const auto age = now - c.since;
        if (phase == Phase::fresh &&
            (theirs.fresh > mine.fresh + 1 ||
             (theirs.fresh == mine.fresh + 1 && !hot && age >= kTableFirstBytesGrace)))
            silent.push_back(Candidate{theirs.fresh, c.since, id});
        // Only for a peer that would hold half as many: so that connections
        // of peers alike never take each other's places (each place taken
        // costs a fresh answer), while a new peer always finds one.
        if (theirs.held < 2 * (mine.held + 1) && !(browser && many)) continue;
        auto offer = [&](Best& best) {
            if (best.id == 0 || theirs.held > best.held || (theirs.held == best.held && c.since < best.since))
                best = Best{id, theirs.held, c.since};
        };
        // A connection of a peer holding more than a browser opens may have
        // its request unread yet; a browser's is given time for its first.
        // A browser's request waiting for its turn, or its answer lagging,
        // is ended last.
        const bool turn_or_lag =
            phase == Phase::queued || (phase == Phase::answering && age >= kTableLagAfter);
        if ((phase == Phase::fresh && (many || age >= kTableFirstBytesGrace)) || phase == Phase::head ||
            phase == Phase::draining || (many && turn_or_lag))
            offer(lagging);
        else if (phase == Phase::idle)
            offer(polling);
        else if (turn_or_lag)
            offer(waiting_page);
    }
    std::sort(silent.begin(), silent.end(), [](const Candidate& a, const Candidate& b) {
        return a.fresh > b.fresh || (a.fresh == b.fresh && a.since < b.since);
    });
    for (const Candidate& c : silent)
        if (!unread || !unread(c.id)) return c.id;
    if (lagging.id != 0) return lagging.id;
    if (any_silent) return 0;
    return polling.id != 0 ? polling.id : waiting_page.id;
}

bool ConnectionTable::may_run(const Entry& e) const {
    const unsigned turns = std::max(1u, bounds_.threads);
    const auto it = peers_.find(e.peer);
    const Peer p = it == peers_.end() ? Peer{} : it->second;
    if (running() >= turns || (p.held > kTableBrowserConnections && running_many_ >= std::max(1u, turns - 1)))
        return false;
    return p.unsent == 0 || unsent_ < bounds_.answer_memory / 2;
}

void ConnectionTable::begin_turn(Id id, Entry& e, Clock::time_point now) {
    enter(id, Phase::busy, now);
    Peer& p = peers_[e.peer];
    const bool many = p.held > kTableBrowserConnections;
    p.last_turn = ++turns_given_;
    turns_[id] = many;
    running_many_ += many ? 1 : 0;
}

bool ConnectionTable::ready(Id id, Clock::time_point now) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (may_run(it->second)) {
        begin_turn(id, it->second, now);
        return true;
    }
    enter(id, Phase::queued, now);
    waiting_.push_back(id);
    return false;
}

void ConnectionTable::stop_waiting(Id id, Clock::time_point now) {
    if (phase(id) != Phase::queued) return;
    std::erase(waiting_, id);
    enter(id, Phase::busy, now);
}

void ConnectionTable::end_turn(Id id, Clock::time_point now) {
    if (const auto it = turns_.find(id); it != turns_.end()) {
        running_many_ -= it->second ? 1 : 0;
        turns_.erase(it);
    }
    begin_turns(now);
}

void ConnectionTable::begin_turns(Clock::time_point now) {
    for (;;) {
        // Of the peers with a request that may run, the one served least
        // lately; its oldest.
        auto next = waiting_.end();
        uint64_t next_turn = 0;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const Entry& e = entries_.at(*it);
            if (!may_run(e)) continue;
            const uint64_t last = peers_[e.peer].last_turn;
            if (next == waiting_.end() || last < next_turn) {
                next = it;
                next_turn = last;
            }
        }
        if (next == waiting_.end()) return;
        const Id id = *next;
        waiting_.erase(next);
        if (!on_turn_ || !on_turn_(id)) continue;
        begin_turn(id, entries_.at(id), now);
    }
}

std::vector<ConnectionTable::Id> ConnectionTable::hold(Id id, uint64_t bytes, Clock::time_point now) {
    std::vector<Id> ended;
    const auto it = entries_.find(id);
    if (it == entries_.end()) return ended;
    it->second.holding += bytes;
    peers_[it->second.peer].unsent += bytes;
    unsent_ += bytes;
    while (unsent_ > bounds_.answer_memory) {
        Id victim = 0;
        uint64_t best = 0;
        Clock::time_point best_since{};
        for (const auto& [oid, o] : entries_) {
            if (oid == id || o.holding == 0 || (o.phase != Phase::answering && o.phase != Phase::draining)) continue;
            const uint64_t theirs = peers_[o.peer].unsent;
            if (victim == 0 || theirs > best || (theirs == best && o.since < best_since)) {
                victim = oid;
                best = theirs;
                best_since = o.since;
            }
        }
        if (victim == 0) break;
        release(victim, now);
        ended.push_back(victim);
    }
    return ended;
}

void ConnectionTable::release(Id id, Clock::time_point now) {
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.holding == 0) return;
    peers_[it->second.peer].unsent -= it->second.holding;
    unsent_ -= it->second.holding;
    it->second.holding = 0;
    if (!waiting_.empty()) begin_turns(now);
}

bool ConnectionTable::unlist(Id id, Clock::time_point now) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return entries_.empty();
    if (it->second.phase == Phase::queued) std::erase(waiting_, id);
    release(id, now);
    if (const auto p = peers_.find(it->second.peer); p != peers_.end()) {
        --p->second.held;
        if (it->second.phase == Phase::fresh) --p->second.fresh;
    }
    entries_.erase(it);
    return entries_.empty();
}

}  // namespace qx::collector::http
