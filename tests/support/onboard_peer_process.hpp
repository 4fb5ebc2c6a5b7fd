// The onboard page served by its test peer program (qx-onboard-peer) as a
// child process on a loopback address: its address and port, its process
// id for a look at its memory and descriptors, and its stop by SIGTERM.
//
// Thread contract: an OnboardPeerProcess belongs to the thread that made
// it; its address, port and pid may be read from any.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace qx::test {

class OnboardPeerProcess {
public:
    // Starts `exe` serving on `ip` and waits (60 s at most) for the line
    // that names its port; port() is 0 when it did not come.
    OnboardPeerProcess(const std::filesystem::path& exe, std::string ip = "127.0.0.2",
                       std::vector<std::string> extra_args = {});

    const std::string& ip() const { return ip_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    std::string output() { return proc_->stdout_so_far(); }

    // Sends SIGTERM and waits for the end (the process is killed past
    // `timeout`).
    ProcessResult stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::string ip_;
    uint16_t port_ = 0;
    std::unique_ptr<Subprocess> proc_;
};

}  // namespace qx::test
