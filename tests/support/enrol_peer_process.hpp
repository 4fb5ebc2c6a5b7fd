// An EnrolPeer (tests/support/enrol_peer.hpp) in a process of its own, for
// tests that fork children of their own while it serves (run_logged). A fork
// copies the locks other threads hold at that moment, the allocator's
// included (AddressSanitizer's among them), and a child that then needs one
// waits for ever; with the peer's server threads in another process, the
// test process has no other thread when it forks.
//
//   qx::test::EnrolPeerProcess peer(pki);   // before any thread of the test
//   peer.set_field("stream_url", nullptr);
//   auto run = test::run_logged([&] { ... enrol against peer.url() ... });
//   EXPECT_TRUE(peer.problems().empty());
//
// The peer process is forked when the handle is made and ends with it; each
// call goes to it over a socket pair and waits for its answer. A peer that
// does not answer fails the test with what was asked.
//
// Thread contract: one thread uses a handle at a time.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/enrol_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::test {

class EnrolPeerProcess {
public:
    explicit EnrolPeerProcess(const TestPki& pki);
    ~EnrolPeerProcess();
    EnrolPeerProcess(const EnrolPeerProcess&) = delete;
    EnrolPeerProcess& operator=(const EnrolPeerProcess&) = delete;

    // As EnrolPeer's.
    std::string url() const { return url_; }
    void script(const std::vector<EnrolPeer::Step>& steps);
    void set_field(const std::string& key, nlohmann::json value);
    std::vector<std::string> problems() const;

private:
    nlohmann::json call(const nlohmann::json& request) const;

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string url_;
};

}  // namespace qx::test
