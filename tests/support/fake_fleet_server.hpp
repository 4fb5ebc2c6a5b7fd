// A fleet server for tests: the fleet stream's one call as a generic gRPC
// service on 127.0.0.1 (a port the kernel chooses, or a given one), over
// mutual TLS that requires a client certificate of the test PKI's
// organisation root, presenting any chain it is given. It records every
// collector message (or, told not to keep them, their count and the newest)
// and each session's client certificate, and answers as scripted: automatic
// acknowledgements, any ServerMessage or raw bytes, gzip, headers at once or
// with the first message, a close with a status, or nothing at all. It
// accepts keep-alive pings while sending nothing, however often they come
// (those within 10 s of the last count against the client, and it bears any
// number).
//
//   qx::test::FakeFleetServer server(pki);                 // the good chain
//   ... run a session against server.url() ...
//   server.wait_for([](auto& got) { return got.size() >= 2; });
//
// Thread contract: gRPC's threads run the calls; every method is safe from
// the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "proto/fleet.pb.h"
#include "tests/support/test_pki.hpp"

namespace grpc {
class Server;
}

namespace qx::test {

class FakeFleetServer {
public:
    struct Options {
        // What the server presents: chain (leaf first) and the leaf's key;
        // empty means the test PKI's good server chain.
        std::string chain_pem;
        std::string key_pem;
        uint16_t port = 0;
        bool auto_ack = true;          // SummaryAck and BatchAck for every beat and batch
        // Else the headers go with the first message: a call ended before
        // any message is then answered with a status alone (trailers-only).
        // At once, they are out before the call ends, however soon.
        bool headers_at_once = true;
        bool gzip = false;             // compress what the server sends
        // Sent the instant a session opens, before anything is read.
        std::vector<roriridiruri::v1::ServerMessage> on_open;
        // Ends each session at once with this status (after on_open).
        std::optional<grpc::Status> close_at_open;
        // The largest message the server takes; gRPC's own default (4 MiB)
        // when unset. A larger one ends the session.
        std::optional<int> max_receive_bytes;
        // Every message kept for received() and wait_for; else only their
        // count and the newest (a server left running for hours).
        bool keep_history = true;
        // Called with each message as it arrives, on gRPC's thread, before
        // it is counted; it may not call the server.
        std::function<void(const roriridiruri::v1::CollectorMessage&)> on_message;
    };

    explicit FakeFleetServer(const TestPki& pki);
    FakeFleetServer(const TestPki& pki, Options options);
    ~FakeFleetServer();
    FakeFleetServer(const FakeFleetServer&) = delete;
    FakeFleetServer& operator=(const FakeFleetServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;

    // Everything received so far, in order, over all sessions (nothing
    // without keep_history).
    std::vector<roriridiruri::v1::CollectorMessage> received() const;
    // How many messages have arrived, and the newest of them.
    size_t received_count() const;
    std::optional<roriridiruri::v1::CollectorMessage> newest() const;
    // Sessions (calls) opened so far, and the client certificate of each.
    size_t sessions() const;
    std::vector<std::string> client_certs() const;
    // Waits until `done(received())` holds, asked again as each message
    // arrives; false after `timeout`. The predicate reads the history in
    // place, under the server's lock: it may not call the server (wait_until
    // is for a predicate that does).
    bool wait_for(const std::function<bool(const std::vector<roriridiruri::v1::CollectorMessage>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `done()` holds, asking again whenever a message arrives or
    // a session opens or ends; false after `timeout`. `done` runs without
    // the server's lock, so it may call any method of the server.
    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Sessions whose call has ended (on either side).
    size_t ended_sessions() const;

    // From now on each session reads no further message once its read in
    // progress completes: a peer that stops reading.
    void stop_reading();

    void set_auto_ack(bool on);

    // To the newest open session.
    void send(const roriridiruri::v1::ServerMessage& msg);
    void send_raw(std::string bytes);
    void close(grpc::Status status = grpc::Status::OK);

    class Session;

private:
    friend class Session;
    void record(Session* s, roriridiruri::v1::CollectorMessage msg);
    void opened(Session* s, std::string cert);
    void gone(Session* s);

    Options options_;
    std::atomic<bool> auto_ack_;
    std::atomic<bool> reading_{true};
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<roriridiruri::v1::CollectorMessage> received_;
    size_t received_count_ = 0;
    std::optional<roriridiruri::v1::CollectorMessage> newest_;  // without keep_history
    std::vector<std::string> certs_;
    std::vector<Session*> live_;
    size_t ended_ = 0;
    uint64_t changes_ = 0;  // counts what wait_until wakes for
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// How many of `got` carry a payload of kind `which`.
inline size_t count_of(const std::vector<roriridiruri::v1::CollectorMessage>& got,
                       roriridiruri::v1::CollectorMessage::PayloadCase which) {
    size_t n = 0;
    for (const auto& m : got) n += m.payload_case() == which;
    return n;
}

}  // namespace qx::test
