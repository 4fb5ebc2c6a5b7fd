// qx-onboard-peer [--bind=IP] [--verdict=healthy|backup|down|no_recent] [--hostile] [--site-name=TEXT]
// Serves the daemon's onboard router over a seeded temporary store on IP (127.0.0.2 by default), prints
// "http://IP:PORT" on one line, and serves until SIGTERM, SIGINT or the end of stdin; then removes its files.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "collector/pages/onboard/onboard_server.hpp"
#include "core/clock.hpp"
#include "tests/support/onboard_seed.hpp"

namespace {

using namespace qx;
using namespace qx::collector;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

int usage() {
    std::cerr << "usage: qx-onboard-peer [--bind=IP] [--verdict=healthy|backup|down|no_recent] [--hostile] "
                 "[--site-name=TEXT]\n";
    return 2;
}

std::optional<OnboardVerdict> verdict_of(std::string_view word) {
    for (auto v : {OnboardVerdict::Healthy, OnboardVerdict::Backup, OnboardVerdict::Down, OnboardVerdict::NoRecent})
        if (verdict_word(v) == word) return v;
    return std::nullopt;
}

// The test interfaces: one site-network address for the reach card, and
// addresses the card must leave out.
std::vector<InterfaceAddress> test_interfaces() {
    return {{"en0", "192.168.1.20"}, {"docker0", "172.17.0.1"}, {"lo", "127.0.0.1"}, {"en0", "fe80::1"}};
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind_ip = "127.0.0.2";
    test::OnboardSeed seed;
    std::optional<std::string> site_name;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--bind=")) {
            bind_ip = a.substr(7);
        } else if (a.starts_with("--verdict=")) {
            auto v = verdict_of(a.substr(10));
            if (!v) return usage();
            seed.verdict = *v;
        } else if (a == "--hostile") {
            seed.hostile = true;
        } else if (a.starts_with("--site-name=")) {
            site_name = std::string(a.substr(12));
        } else {
            return usage();
        }
    }
    if (!site_name && seed.hostile) site_name = std::string(test::kHostileText);

    char tmpl[] = "/tmp/qx-onboard-peer-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    int status = 0;
    try {
        auto state = test::seed_onboard_state(dir, seed);
        state->config.site_name = site_name;
        std::optional<OnboardServer> server;
        serve_onboard_page(server, OnboardSetting{SocketAddress{bind_ip, 0}, std::nullopt}, state, test_interfaces);
        if (!server) throw std::runtime_error("the onboard server could not bind " + bind_ip);
        // The page draws its reach card as a page serving every address
        // would (the listener itself stays on the loopback address).
        state->onboard_bound.publish(SocketAddress{"0.0.0.0", server->local_addr.port});

        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::printf("http://%s:%u\n", bind_ip.c_str(), static_cast<unsigned>(server->local_addr.port));
        std::fflush(stdout);

        // Until a signal or the end of stdin; a fresh row every 5 s keeps the page live.
        auto next_row = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool stdin_open = true;
        while (!g_stop) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            const int n = poll(&p, stdin_open ? 1 : 0, 250);
            if (n > 0) {
                char buf[256];
                const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
                if (got <= 0) break;
            } else if (n < 0 && errno != EINTR) {
                stdin_open = false;
            }
            if (std::chrono::steady_clock::now() >= next_row) {
                test::append_onboard_rows(*state, seed, system_wall_clock().now_ms());
                next_row += std::chrono::seconds(5);
            }
        }
        server->stop();
        server.reset();
    } catch (const std::exception& e) {
        std::cerr << "qx-onboard-peer: " << e.what() << "\n";
        status = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
