// Clients that keep sending the pages requests their HTTP library refuses
// while it reads the request's head: a Content-Length that is not a
// number, a 30 KB Cookie, HTTP/2.0 and a bare CR ending the request line,
// one kind after another, each on a new connection to 127.0.0.1 at one of
// the ports aimed at, from a 127.0.2.x address of its own.
//
// Thread contract: the clients run on threads of their own from
// construction to destruction; aim() and the counters are safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qx::test {

class RefusalLoad {
public:
    explicit RefusalLoad(size_t clients);
    ~RefusalLoad();
    RefusalLoad(const RefusalLoad&) = delete;
    RefusalLoad& operator=(const RefusalLoad&) = delete;

    // The ports the clients go to from now on, in turn; none: they wait.
    void aim(std::vector<uint16_t> ports);
    // Requests sent, and answers (a status line) read back, so far.
    uint64_t sent() const { return sent_.load(); }
    uint64_t answered() const { return answered_.load(); }

    // The requests, one of each kind.
    static const std::vector<std::string>& requests();

private:
    void run(std::stop_token stop, size_t index);
    uint16_t next_port(size_t& turn);

    mutable std::mutex mu_;
    std::vector<uint16_t> ports_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> answered_{0};
    std::vector<std::jthread> clients_;
};

}  // namespace qx::test
