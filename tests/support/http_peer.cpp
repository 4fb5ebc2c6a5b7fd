#include "tests/support/http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <httplib.h>

#include "tests/support/httplib_serving.hpp"

namespace qx::test {

HttpPeer::HttpPeer() : server_(std::make_unique<httplib::Server>()) { start(); }

// The PEM texts go to files in the peer's own temporary folder because the TLS server is built
// from file paths. dir_ is declared before server_, so the folder already exists here. Each
// ofstream is a temporary, so it is flushed and closed at the end of its statement, before
// SSLServer reads the file.
HttpPeer::HttpPeer(const std::string& cert_pem, const std::string& key_pem) : tls_(true) {
    auto cert = dir_ / "server.crt";
    auto key = dir_ / "server.key";
    std::ofstream(cert) << cert_pem;
    std::ofstream(key) << key_pem;
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    start();
}

void HttpPeer::start() {
    // The ".*" pattern routes every GET to this one handler. The script is copied out so that the
    // response is built after the lock is released.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        HttpScript answer;
        {
            std::unique_lock lock(mu_);
            seen_.push_back({req.path, req.get_header_value("User-Agent")});
            auto it = scripts_.find(req.path);
            if (it == scripts_.end()) {
                answer.status = 404;
                answer.body = "not found";
            } else {
                answer = it->second;
            }
            // wait_for releases mu_ while it waits, so other requests, script and requests() are
            // not blocked by a delay. It returns early only once the destructor sets stopping_.
            // For example, with a 500 ms delay and the peer destroyed at 100 ms, the scripted
            // answer is still sent at about 100 ms.
            if (answer.delay.count() > 0) cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
        }
        res.status = answer.status;
        if (answer.location) res.set_header("Location", *answer.location);
        // The body moves into the provider, which writes all of it in one call and ends the
        // stream. The response therefore carries no Content-Length.
        if (answer.chunked) {
            res.set_chunked_content_provider(answer.content_type,
                                             [body = std::move(answer.body)](size_t, httplib::DataSink& sink) {
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        } else {
            res.set_content(answer.body, answer.content_type.c_str());
        }
    });
    // bind_to_any_port returns the port the kernel picked, or a value of 0 or below on failure.
    // serve_bound returns only once the loop is running, so the destructor's stop() can end it.
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("HttpPeer: cannot bind a loopback port");
    port_ = static_cast<uint16_t>(port);
    thread_ = serve_bound(*server_);
}

// stopping_ is set under mu_ before notify_all, so a handler about to wait cannot miss it. Only
// then is the server stopped and its thread joined.
HttpPeer::~HttpPeer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void HttpPeer::script(const std::string& path, HttpScript answer) {
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(answer);
}

std::string HttpPeer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<HttpRequestSeen> HttpPeer::requests() const {
    std::lock_guard lock(mu_);
    return seen_;
}

std::vector<std::string> HttpPeer::paths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : seen_) out.push_back(r.path);
    return out;
}

void HttpPeer::clear_requests() {
    std::lock_guard lock(mu_);
    seen_.clear();
}

namespace {

// The address has port 0, so the kernel picks a free port, and getsockname reads that port back.
// On either failure the socket is closed before the exception is thrown.
int loopback_socket(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// poll uses a 50 ms timeout, so a stop request is noticed within about 50 ms even when no one
// connects.
CountingListener::CountingListener() {
    fd_ = loopback_socket(&port_);
    if (::listen(fd_, 64) != 0) throw std::runtime_error("listen failed");
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                std::lock_guard lock(mu_);
                ++accepted_;
            }
            ::close(c);
        }
    });
}

// The thread is stopped and joined before fd_ is closed, so it never polls or accepts on a closed
// descriptor.
CountingListener::~CountingListener() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

int CountingListener::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

// Once the socket is closed nothing listens on the port, so connections to it are refused unless
// something else binds it later.
uint16_t closed_loopback_port() {
    uint16_t port = 0;
    int fd = loopback_socket(&port);
    ::close(fd);
    return port;
}

}  // namespace qx::test
