/*
 * Keeps client threads sending malformed requests until destruction. Each loop takes the next
 * aimed port under the lock, connects from the client's own 127.0.2.x address, and sends the next
 * request kind. Each send counts as sent; it counts as answered too when a status line comes back
 * within two seconds.
 */
#include "tests/support/refusal_load.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tests/support/loopback_peer.hpp"
#include "tests/support/raw_http.hpp"

namespace qx::test {

using namespace std::chrono_literals;

const std::vector<std::string>& RefusalLoad::requests() {
    static const std::vector<std::string> kinds = [] {
        std::string cookie;
        // Appends "cN=vN; " pairs until the cookie reaches at least 30,000 bytes. The list is
        // built once, on the first call.
        for (int i = 0; cookie.size() < 30'000; ++i) cookie += fmt::format("c{}=v{}; ", i, i);
        return std::vector<std::string>{
            "POST /api/speedtest/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12abc\r\n\r\n",
            "GET /partial HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n",
            "GET /partial HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
            "GET /partial HTTP/1.1\rHost: 127.0.0.1\r\n\r\n",
        };
    }();
    return kinds;
}

RefusalLoad::RefusalLoad(size_t clients) {
    (void)requests();
    for (size_t i = 0; i < clients; ++i) clients_.emplace_back([this, i](std::stop_token stop) { run(stop, i); });
}

RefusalLoad::~RefusalLoad() {
    // Every thread is asked to stop before any is joined, so the threads wind down together;
    // clear() then joins each jthread in turn.
    for (auto& c : clients_) c.request_stop();
    clients_.clear();
}

void RefusalLoad::aim(std::vector<uint16_t> ports) {
    std::lock_guard g(mu_);
    ports_ = std::move(ports);
}

uint16_t RefusalLoad::next_port(size_t& turn) {
    std::lock_guard g(mu_);
    if (ports_.empty()) return 0;
    // turn is each client's own counter and starts at its index, which spreads clients over the
    // ports: with two ports, client 3 starts at ports_[1].
    return ports_[turn++ % ports_.size()];
}

void RefusalLoad::run(std::stop_token stop, size_t index) {
    const std::string source = fmt::format("127.0.2.{}", 1 + index % 250);
    size_t turn = index, kind = index;
    while (!stop.stop_requested()) {
        const uint16_t port = next_port(turn);
        auto fd = port ? tcp_connect(port, {.from = source.c_str()}) : fs::UniqueFd();
        if (!fd) {
            // Nothing listens there (yet, or any more).
            std::this_thread::sleep_for(5ms);
            continue;
        }
        // A failed send counts nothing, but kind has already moved on to the next request.
        if (!send_all(fd.get(), requests()[kind++ % requests().size()])) continue;
        ++sent_;
        if (parse_answer(read_until_closed(fd.get(), 2s)).status != 0) ++answered_;
    }
}

}  // namespace qx::test
