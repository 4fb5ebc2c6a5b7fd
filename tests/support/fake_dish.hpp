// A dish (or site router) for tests: a gRPC server in the test process that
// answers /SpaceX.API.Device.Device/Handle on 127.0.0.1 from a per-command
// script, and peers that never answer or refuse.
//
// FakeDish decodes each request with the embedded descriptors to learn the
// command, logs it, and answers with the next scripted reply for that command
// (the last one repeats). Unscripted commands get UNIMPLEMENTED. It accepts
// connections itself and hands them to the server, so it can drop every
// connection (drop_connections), go away (stop) and come back on the same
// port (start). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "core/fs.hpp"

namespace qx::test {

struct FakeReply {
    // A SpaceX.API.Device.Response in proto3 JSON, made into the message with
    // the embedded descriptors; used when `raw` is unset.
    std::string json = "{}";
    // Bytes sent as the reply message, as they are.
    std::optional<std::string> raw;
    // Time before answering (or dropping).
    std::chrono::milliseconds delay{0};
    // A non-OK status to finish with (after `json` or `raw` when `with_message`).
    std::optional<grpc::StatusCode> status;
    std::string status_message;
    bool with_message = false;
    // Drop every connection instead of answering.
    bool drop = false;

    static FakeReply of_json(std::string j) { FakeReply r; r.json = std::move(j); return r; }
    static FakeReply of_bytes(std::string b) { FakeReply r; r.raw = std::move(b); return r; }
    static FakeReply failing(grpc::StatusCode code, std::string message = {}) {
        FakeReply r;
        r.status = code;
        r.status_message = std::move(message);
        return r;
    }
    static FakeReply dropping() { FakeReply r; r.drop = true; return r; }
};

struct FakeCall {
    std::string command;  // the Request member set, "" when none
    std::string request;  // the request message's bytes
    std::chrono::steady_clock::time_point at;
    std::multimap<std::string, std::string> metadata;  // as the client sent it, gRPC's own keys left out
    uint32_t accepted_encodings = 0;                    // grpc-accept-encoding: 1 << grpc_compression_algorithm
};

class FakeDish {
public:
    FakeDish();  // listening on 127.0.0.1, a port of the system's choice
    ~FakeDish();
    FakeDish(const FakeDish&) = delete;
    FakeDish& operator=(const FakeDish&) = delete;

    uint16_t port() const;
    std::string address() const;  // "http://127.0.0.1:{port}"

    // Replies for `command`, in turn; the last one repeats.
    void script(const std::string& command, std::vector<FakeReply> replies);
    void script(const std::string& command, FakeReply reply) { script(command, std::vector<FakeReply>{std::move(reply)}); }

    std::vector<FakeCall> calls() const;
    size_t accepted() const;  // connections accepted so far

    void drop_connections();
    // Closes the listener and drops every connection / listens again on the same port.
    void stop();
    void start();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections (the kernel completes them) and never answers.
class SilentPeer {
public:
    SilentPeer();
    uint16_t port() const { return port_; }
    std::string address() const;

private:
    fs::UniqueFd fd_;
    uint16_t port_ = 0;
};

// A loopback port with nothing listening: connections are refused.
class ClosedPort {
public:
    ClosedPort();
    uint16_t port() const { return port_; }
    std::string address() const;

private:
    fs::UniqueFd fd_;  // bound, never listening, so the port stays unused
    uint16_t port_ = 0;
};

// Open file descriptors and threads of this process.
size_t open_fd_count();
size_t thread_count();

// The context the dish client puts on its errors for the dish at `address`.
std::string dish_error_context(const std::string& address);

}  // namespace qx::test
