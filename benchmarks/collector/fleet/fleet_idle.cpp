// An idle fleet stream session over two minutes against the fake fleet
// server in the same process: no beat is due (a 300 s period) and nothing
// is received, so only the keep-alive pings and the waits run. Counters:
// CPU seconds a minute, wake-ups (voluntary context switches) a minute and
// the RSS before and after, all of the whole process, the fake server's
// threads included.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchmarks/process_stats.hpp"

#include "collector/fleet/stream_session.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/fake_fleet_server.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace qx;
using namespace qx::collector;

void BM_IdleSession(benchmark::State& st) {
    test::TestPki pki;
    test::TempDir dir;
    auto dek = decode_dek(test::kFixtureDekHex);
    test::put_file(dir / "certs/collector.crt", pki.collector_chain_pem());
    test::put_file(dir / "certs/collector.key.enc", *seal_private_key(pki.collector.key_pem, *dek));
    test::put_file(dir / "certs/transport-root.crt", pki.transport_root.cert_pem);
    CollectorState state;
    state.dek = *dek;
    state.data_dir = dir.path();
    state.collector_id = "bench";
    LinkStatus link;
    Latch stop;
    StreamSessionOptions options;
    options.beat.stop = &stop;
    options.beat.period_secs = 300;
    test::FakeFleetServer server(pki);
    for (auto _ : st) {
        auto session = std::async(std::launch::async, [&] {
            return run_stream_session(state, server.url(), state.acked_cursor, state.summary_cursor, link, options);
        });
        server.wait_for([](const auto& got) { return !got.empty(); });
        std::this_thread::sleep_for(std::chrono::seconds(5));  // settled
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const long rss_before = qx::bench::status_kb("VmRSS:");
        std::this_thread::sleep_for(std::chrono::seconds(120));
        getrusage(RUSAGE_SELF, &after);
        const long rss_after = qx::bench::status_kb("VmRSS:");
        server.close();
        const bool ok = session.get().ok();
        st.counters["cpu_s_per_min"] = (qx::bench::cpu_seconds(after) - qx::bench::cpu_seconds(before)) / 2.0;
        st.counters["wakeups_per_min"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / 2.0;
        st.counters["rss_kib_before"] = static_cast<double>(rss_before);
        st.counters["rss_kib_after"] = static_cast<double>(rss_after);
        st.counters["ended_cleanly"] = ok ? 1 : 0;
    }
}

BENCHMARK(BM_IdleSession)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
