// A fleet server's enrolment route for tests: HTTPS on 127.0.0.1 at a port
// the kernel chooses, presenting the test PKI's server chain (trust its
// transport root through SSL_CERT_FILE). It checks and records every
// request and answers either with a real enrolment (the CSR signed by the
// test PKI, CN = the collector id) or with the next step of a script.
//
//   qx::test::EnrolPeer peer(pki);
//   peer.script({{.kind = EnrolPeer::Status, .status = 503}});   // then the answer
//   peer.set_field("stream_url", nullptr);                       // answer with null
//   ... enrol against peer.url() ...
//   EXPECT_TRUE(peer.problems().empty());
//
// Thread contract: the server runs on its own thread; every method is safe
// from the test's thread while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_pki.hpp"

namespace httplib {
class SSLServer;
}

namespace qx::test {

class EnrolPeer {
public:
    enum Kind {
        Answer,       // the enrolment answer (fields as set)
        Status,       // `status` with `body`
        Hang,         // no status line until the peer is released or stopped, then 503
                      // (or `status` with `body`, when a status other than 200 is given)
        CutBody,      // 200, then half of a longer body and the connection closed
        StallBody,    // 200, then part of the body and no more until released
        Oversized,    // 200 with the answer padded to 4 MiB + 1 byte
        ForeignCert,  // the answer, its certificate issued for another key
        SlowAnswer,   // the answer in two chunks, the second held until released (a slow link)
    };
    struct Step {
        Kind kind = Answer;
        int status = 200;
        std::string body;
    };
    struct Request {
        std::string path;
        std::string content_type;
        std::string body;
        // The Authorization header (the user information of the address
        // the client was given travels there); empty when none came.
        std::string authorization;
    };

    // On `port` of 127.0.0.1, or on a port the kernel chooses (0),
    // presenting `leaf` (issued by the PKI's server intermediate) in place of
    // the PKI's server certificate when one is given.
    explicit EnrolPeer(const TestPki& pki, uint16_t port = 0, const Credential* leaf = nullptr);
    ~EnrolPeer();
    EnrolPeer(const EnrolPeer&) = delete;
    EnrolPeer& operator=(const EnrolPeer&) = delete;

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string url() const;

    // Steps played one per request; after the last, every request gets the answer.
    void script(std::vector<Step> steps);
    // The collector id answered (default "col-test-1").
    void set_collector_id(std::string id);
    // A field of the answer: a value (null included), or removed with remove_field.
    void set_field(const std::string& key, nlohmann::json value);
    void remove_field(const std::string& key);
    // Each token enrols once, as a fleet's single-use tokens do: a request
    // with a token already answered with an enrolment gets 410.
    void tokens_good_once();
    // The device.id the requests must carry, read from this data directory.
    void expect_device_id_of(std::filesystem::path data_dir);

    std::vector<Request> requests() const;
    // What the checks of the requests found wrong (empty: all well).
    std::vector<std::string> problems() const;
    // Ends every hang now.
    void release();

private:
    void handle(Request request, void* res);
    nlohmann::json answer_for(const std::string& csr, bool foreign) const;
    bool wait_released(std::chrono::seconds limit);

    const TestPki& pki_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    uint16_t port_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<Step> steps_;
    size_t next_step_ = 0;
    std::string collector_id_ = "col-test-1";
    nlohmann::ordered_json overrides_ = nlohmann::ordered_json::object();
    std::vector<std::string> removed_;
    bool tokens_good_once_ = false;
    std::vector<std::string> spent_tokens_;
    std::optional<std::filesystem::path> device_dir_;
    std::vector<Request> requests_;
    std::vector<std::string> problems_;
};

}  // namespace qx::test
