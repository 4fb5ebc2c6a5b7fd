// Requests that a page server must survive, made by mutating valid ones
// (GETs of the onboard page's routes, uploads framed by a length or by
// chunks): bytes flipped, NUL, CR, LF, SP or HTAB inserted, lines folded,
// framing fields and Host repeated or removed, counts past 64 bits, heads
// cut short, chunk sizes that are not sizes, lines of a lone NUL, request
// lines with extra spaces, fields far past their bounds. A seeded generator
// makes the same sequence again for the same seed.
//
// MutatedHeadLoad sends them from a number of clients, each from a 127.x
// address of its own and each request on a new connection (sometimes with
// a clean request after it), ends its sending side, and reads whatever the
// server sends until it closes. It checks each connection's answers: every
// byte is part of a well-formed answer, nothing follows an answer that
// says Connection: close, there are no more answers than requests the
// bytes sent could hold, and a head holding a NUL or another control byte
// gets at most one answer, a 4xx.
//
// Thread contract: a HeadMutator belongs to the thread that uses it. A
// MutatedHeadLoad runs its clients on threads of their own from
// construction until it has sent its count or is destroyed; its counters
// and faults are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qx::test {

struct MutatedRequest {
    std::string bytes;
    std::string how;  // the base request and the mutations applied
};

class HeadMutator {
public:
    // `host`: the Host the valid requests name (the server's address).
    HeadMutator(uint64_t seed, std::string host);
    MutatedRequest next();

    // The valid requests the mutations start from.
    static std::vector<std::string> base_requests(const std::string& host);

private:
    size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
    // A position in the head (before its first empty line) when there is one.
    size_t head_position(const std::string& bytes);
    void mutate(std::string& bytes, std::string& how);

    std::mt19937_64 rng_;
    std::string host_;
    std::vector<std::string> bases_;
};

// What is wrong with `got`, everything a server sent on a connection that
// carried `sent`; empty when nothing is.
std::string mutated_exchange_fault(std::string_view sent, std::string_view got);

class MutatedHeadLoad {
public:
    struct Options {
        std::string target = "127.0.0.2";
        uint16_t port = 0;
        size_t clients = 12;
        uint64_t count = 3000;     // connections in all
        uint64_t seed = 1;
        std::string source_prefix = "127.0.4.";  // client i comes from prefix + (i + 1)
        std::chrono::milliseconds wait{12'000};  // for the server to close after the client's end
    };
    explicit MutatedHeadLoad(Options options);
    ~MutatedHeadLoad();
    MutatedHeadLoad(const MutatedHeadLoad&) = delete;
    MutatedHeadLoad& operator=(const MutatedHeadLoad&) = delete;

    // Waits until every connection has been made and checked; false when
    // `timeout` passed first.
    bool wait(std::chrono::milliseconds timeout);

    uint64_t done() const { return done_.load(); }
    uint64_t answered() const { return answered_.load(); }      // at least one answer
    uint64_t unanswered() const { return unanswered_.load(); }  // closed with none
    uint64_t waited_out() const { return waited_out_.load(); }  // still open after `wait`
    uint64_t not_connected() const { return not_connected_.load(); }
    uint64_t fault_count() const { return fault_count_.load(); }
    // The first faults, each with its request and what came back.
    std::vector<std::string> faults() const;

private:
    void run(std::stop_token stop, size_t index);

    Options options_;
    std::atomic<uint64_t> next_{0};
    std::atomic<uint64_t> done_{0}, answered_{0}, unanswered_{0}, waited_out_{0}, not_connected_{0}, fault_count_{0};
    mutable std::mutex mu_;
    std::vector<std::string> faults_;
    std::vector<std::jthread> clients_;
};

}  // namespace qx::test
