// The tests' fake dish as a peer of other threads in the same process: the
// sockets it accepts belong to gRPC once handed over, and their descriptor
// numbers, once gRPC has closed them, are free for any thread to use again.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/loopback_peer.hpp"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

// What /proc/self/fd/<fd> points at ("socket:[inode]"), or "" when closed.
std::string link_of(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

// The open descriptors of this process that are the server's end of a TCP
// connection to 127.0.0.1:port, with what each points at.
std::map<int, std::string> accepted_ends(uint16_t port) {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
    }
    std::map<int, std::string> ends;
    for (int fd : fds) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (ntohs(local.sin_port) == port) ends[fd] = link_of(fd);
    }
    return ends;
}

// A connection the dish accepted and the client closed: gRPC closes its end,
// and the number it held is free for any thread of the process. This thread
// opening and closing directories under that number is nothing the dish may
// object to. Under ThreadSanitizer a record of the dish's accepting thread
// creating the descriptor, left when gRPC closed it out of the tool's sight,
// made the closing of such a directory look like a race on the socket, and
// the run stopped on it. The test takes none of the dish's locks after the
// connection, as a test that never asks the dish anything would not: a lock
// taken after the accept would order the accept before the directory.
TEST(FakeDishPeer, DescriptorsGrpcClosedAreFreeForOtherThreads) {
    FakeDish dish;
    // gRPC's end and the dish's duplicate of it, both naming the socket;
    // taken while the client holds the connection open.
    std::map<int, std::string> held;
    {
        fs::UniqueFd client = tcp_connect(dish.port());
        ASSERT_TRUE(client) << "could not connect to the fake dish on port " << dish.port();
        ASSERT_TRUE(eventually([&] { return (held = accepted_ends(dish.port())).size() == 2; }, 20s))
            << "waited for the accepted socket and its duplicate among this process's descriptors; seen: "
            << held.size();
    }
    // The one that stops naming the socket was gRPC's.
    std::set<int> freed;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& [fd, socket] : held)
                if (link_of(fd) != socket) freed.insert(fd);
            return !freed.empty();
        },
        20s))
        << "waited for gRPC to close its end of the closed connection (" << held.begin()->second << ")";

    // Directories take the lowest free numbers: open them until the number
    // gRPC's end held has been taken again.
    std::vector<DIR*> dirs;
    bool taken = false;
    while (!taken && dirs.size() < 1024) {
        DIR* d = ::opendir("/");
        ASSERT_NE(d, nullptr);
        dirs.push_back(d);
        taken = freed.count(::dirfd(d)) > 0;
    }
    for (DIR* d : dirs) ::closedir(d);
    EXPECT_TRUE(taken) << "the number gRPC's end held was taken again by a directory";
}

}  // namespace
}  // namespace qx::test
