// qx-fake-fleet: the fake fleet server and the enrolment route of the
// tests, on loopback, for trying the whole loop on one machine (see the
// README) and for tests that run the daemon against a separate process.
//
//   qx-fake-fleet --dir DIR [--port N] [--enrol-port N] [--dish on]
//
// Writes DIR/transport-root.pem (the root to trust while enrolling), prints
// the enrolment address, a token and the stream address, then one line per
// message the collector streams, until SIGINT or SIGTERM. With --dish on, a
// fake dish answering the tests' sample replies runs beside it, and its
// address is printed too (for QX_STARLINK_ADDR).
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/dish_replies.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/fake_dish.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/test_pki.hpp"

namespace {

int usage() {
    std::cerr << "usage: qx-fake-fleet --dir DIR [--port N] [--enrol-port N] [--dish on]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    uint16_t port = 0, enrol_port = 0;
    bool with_dish = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        try {
            if (a == "--dir") dir = v;
            else if (a == "--port") port = static_cast<uint16_t>(std::stoul(v));
            else if (a == "--enrol-port") enrol_port = static_cast<uint16_t>(std::stoul(v));
            else if (a == "--dish" && v == "on") with_dish = true;
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    if (dir.empty()) return usage();
    // Taken by sigwait below, blocked before any thread starts so that every
    // thread inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    qx::test::TestPki pki;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "transport-root.pem") << pki.transport_root.cert_pem;

    // Each message printed as it arrives; none kept (a backfill sends many).
    std::mutex out;
    qx::test::FakeFleetServer::Options options;
    options.port = port;
    options.keep_history = false;
    options.on_message = [&out](const roriridiruri::v1::CollectorMessage& m) {
        const auto* field = m.GetDescriptor()->FindFieldByNumber(m.payload_case());
        std::lock_guard g(out);
        std::cout << "received " << (field ? field->name() : "nothing");
        if (m.has_summary_beat())
            std::cout << " (" << m.summary_beat().buckets_size() << " buckets, cursor " << m.summary_beat().cursor()
                      << ", acknowledged)";
        std::cout << "\n" << std::flush;
    };
    qx::test::FakeFleetServer fleet(pki, options);
    qx::test::EnrolPeer enrol(pki, enrol_port);
    enrol.set_field("stream_url", fleet.url());

    std::unique_lock heading(out);  // before any message's line
    std::cout << "enrol server: " << enrol.url() << "\n"
              << "token:        tok1.try-it-out." << pki.transport_root.fingerprint() << "\n"
              << "trust:        SSL_CERT_FILE=" << (dir / "transport-root.pem").string() << "\n"
              << "stream:       " << fleet.url() << "\n";
    std::unique_ptr<qx::test::FakeDish> dish;
    if (with_dish) {
        namespace t = qx::test;
        dish = std::make_unique<t::FakeDish>();
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        dish->script("get_status", t::FakeReply::of_json(t::dish_status_reply()));
        dish->script("get_location", t::FakeReply::of_json(t::dish_location_reply()));
        dish->script("get_history", t::FakeReply::of_json(t::dish_history_reply(100'000, 900, now_ms)));
        dish->script("dish_get_obstruction_map", t::FakeReply::of_json(t::dish_obstruction_map_reply()));
        dish->script("get_diagnostics", t::FakeReply::of_json(t::dish_diagnostics_reply()));
        std::cout << "dish:         " << dish->address() << "\n";
    }
    std::cout << std::flush;
    heading.unlock();

    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    return 0;
}
