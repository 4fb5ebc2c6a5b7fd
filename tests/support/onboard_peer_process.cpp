/*
 * Starts the peer program with --bind and any extra arguments, then reads its first stdout line to
 * learn the port. stop ends it with SIGTERM and waits for it.
 */
#include "tests/support/onboard_peer_process.hpp"

#include <signal.h>

#include <cstdlib>

namespace qx::test {

OnboardPeerProcess::OnboardPeerProcess(const std::filesystem::path& exe, std::string ip,
                                       std::vector<std::string> extra_args)
    : ip_(std::move(ip)) {
    SpawnOptions options;
    options.args = {"--bind=" + ip_};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    options.stdin_terminal = true;
    proc_ = std::make_unique<Subprocess>(exe, options);
    // On a timeout the constructor returns with port_ still 0, which is how callers see the
    // failure.
    if (!proc_->wait_for_stdout("\n", std::chrono::seconds(60))) return;
    // The one line "http://<ip>:<port>".
    const std::string line = proc_->stdout_so_far();
    const std::string prefix = "http://" + ip_ + ":";
    if (line.starts_with(prefix)) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
}

ProcessResult OnboardPeerProcess::stop(std::chrono::milliseconds timeout) {
    proc_->signal(SIGTERM);
    return proc_->wait(timeout);
}

}  // namespace qx::test
