// A scripted HTTP(S) server on an ephemeral loopback port, for the tests of
// code that asks web endpoints. Each path gets a scripted answer (status,
// body, an optional delay and Location); every request is logged with its
// path and User-Agent. Paths without a script answer 404.
//
// Thread contract: script and read the log from the test thread while the
// server's own threads answer; both are guarded by one mutex. Destroying the
// server cuts short any delayed answer and stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace httplib {
class Server;
}

namespace qx::test {

struct HttpScript {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0};
    std::optional<std::string> location;
    // Sent without a Content-Length (chunked), so the length is not known ahead.
    bool chunked = false;
};

struct HttpRequestSeen {
    std::string path;
    std::string user_agent;
};

class HttpPeer {
public:
    // Plain HTTP on 127.0.0.1.
    HttpPeer();
    // HTTPS on 127.0.0.1 with this certificate chain and key (PEM).
    HttpPeer(const std::string& cert_pem, const std::string& key_pem);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    void script(const std::string& path, HttpScript answer);
    // "http://127.0.0.1:<port><path>" (https for the TLS form).
    std::string url(const std::string& path) const;
    uint16_t port() const { return port_; }
    std::vector<HttpRequestSeen> requests() const;
    std::vector<std::string> paths() const;
    void clear_requests();

private:
    void start();

    TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
    bool tls_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, HttpScript> scripts_;
    std::vector<HttpRequestSeen> seen_;
};

// A TCP listener on 127.0.0.1 that accepts and counts connections and sends
// nothing: the proxy that must never be used, or a sweep target.
class CountingListener {
public:
    CountingListener();
    ~CountingListener();
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;
    uint16_t port() const { return port_; }
    int accepted() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::jthread thread_;
    mutable std::mutex mu_;
    int accepted_ = 0;
};

// A loopback port nothing listens on (bound, then closed).
uint16_t closed_loopback_port();

}  // namespace qx::test
