/*
 * Runs an EnrolPeer in a forked child and drives it over a Unix socket pair, one JSON object per
 * newline-terminated line. The child first sends {"url": ...}, and the constructor waits for that
 * line. After it, each call writes one request {"op": ...} and blocks for exactly one reply line.
 * The child serves until its end of the socket reaches end of input, so closing the parent's end
 * in the destructor stops it, and waitpid then reaps it.
 */
#include "tests/support/enrol_peer_process.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::test {

namespace {

// Generous for a loaded machine: a peer that takes longer is stuck.
constexpr int kAnswerLimitMs = 60'000;

// Writes the line and its newline in full, resuming after partial writes and after EINTR; false as
// soon as a write fails or writes nothing.
bool write_line(int fd, const std::string& line) {
    std::string out = line + "\n";
    for (size_t at = 0; at < out.size();) {
        ssize_t n = ::write(fd, out.data() + at, out.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One line, or nothing when the other end closed or `limit_ms` passed
// (-1: no limit).
std::optional<std::string> read_line(int fd, int limit_ms) {
    // Reads one byte at a time so nothing past the newline is taken from the socket, leaving the
    // next line in place; the limit applies to each wait for a byte, not to the whole line.
    std::string line;
    char c = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, limit_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// The peer process: serves and answers the handle's calls until it closes.
[[noreturn]] void serve(const TestPki& pki, int fd) {
    int rc = 0;
    try {
        EnrolPeer peer(pki);
        // The first line, sent before any request is read, is the address the parent's constructor
        // waits for.
        write_line(fd, nlohmann::json{{"url", peer.url()}}.dump());
        while (auto line = read_line(fd, -1)) {
            auto req = nlohmann::json::parse(*line);
            const std::string op = req.at("op");
            // An op other than the three below still gets a reply, an empty object, so the
            // caller's one-line wait is always answered.
            nlohmann::json answer = nlohmann::json::object();
            if (op == "script") {
                std::vector<EnrolPeer::Step> steps;
                for (const auto& s : req.at("steps"))
                    steps.push_back({.kind = static_cast<EnrolPeer::Kind>(s.at("kind").get<int>()),
                                     .status = s.at("status"),
                                     .body = s.at("body")});
                peer.script(std::move(steps));
            } else if (op == "set_field") {
                peer.set_field(req.at("key"), req.at("value"));
            } else if (op == "problems") {
                answer["problems"] = peer.problems();
            }
            write_line(fd, answer.dump());
        }
    } catch (...) {
        // A malformed line, a missing key or a peer that fails to start ends the child with status
        // 1; the parent then sees end of input instead of an answer.
        rc = 1;
    }
    ::_exit(rc);
}

}  // namespace

EnrolPeerProcess::EnrolPeerProcess(const TestPki& pki) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("enrol peer process: socketpair failed");
    // Stdio buffers are emptied before the fork, so the child starts with none of the parent's
    // pending output.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("enrol peer process: fork failed");
    // The child never comes back from serve: _exit keeps it out of the rest of the test's code and
    // its destructors.
    if (pid_ == 0) {
        ::close(fds[0]);
        serve(pki, fds[1]);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    auto hello = read_line(fd_, kAnswerLimitMs);
    if (!hello) throw std::runtime_error("enrol peer process: no address within 60 s");
    url_ = nlohmann::json::parse(*hello).at("url");
}

EnrolPeerProcess::~EnrolPeerProcess() {
    ::close(fd_);  // the peer stops on the end of its input
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

nlohmann::json EnrolPeerProcess::call(const nlohmann::json& request) const {
    if (!write_line(fd_, request.dump())) throw std::runtime_error("enrol peer process: gone before " + request.dump());
    // Any well-formed line counts as the answer; the child sends exactly one per request, so
    // replies stay paired with requests.
    auto line = read_line(fd_, kAnswerLimitMs);
    if (!line) throw std::runtime_error("enrol peer process: no answer within 60 s to " + request.dump());
    return nlohmann::json::parse(*line);
}

void EnrolPeerProcess::script(const std::vector<EnrolPeer::Step>& steps) {
    nlohmann::json list = nlohmann::json::array();
    // The kind travels as its integer value, and serve casts it back to the same enum.
    for (const auto& s : steps) list.push_back({{"kind", static_cast<int>(s.kind)}, {"status", s.status}, {"body", s.body}});
    call({{"op", "script"}, {"steps", list}});
}

void EnrolPeerProcess::set_field(const std::string& key, nlohmann::json value) {
    call({{"op", "set_field"}, {"key", key}, {"value", std::move(value)}});
}

std::vector<std::string> EnrolPeerProcess::problems() const {
    return call({{"op", "problems"}}).at("problems").get<std::vector<std::string>>();
}

}  // namespace qx::test
