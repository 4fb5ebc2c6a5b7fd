// The setup page's two heavier answers, over real loopback HTTP: GET / over
// a data directory of 10,000 files (the directory walks), and GET /logs with
// two 10 MiB log files (the tail reads).
//
// Counters: read_bytes is what the server process read per request through
// read(2)/pread(2) (rchar of /proc/self/io), the client's answer included.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "collector/pages/http/http_server.hpp"

#include "collector/pages/setup/setup_page.hpp"

namespace {

using namespace qx::collector;
namespace fs = std::filesystem;

uint64_t rchar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (in >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

void write_file(const fs::path& p, size_t bytes, char fill) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
}

struct Served {
    fs::path dir;
    std::unique_ptr<http::Server> svr;
    int port = 0;

    explicit Served(const std::string& name) {
        dir = fs::temp_directory_path() / fmt::format("qx-bench-{}-{}", name, ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir / "logs");
    }
    void start() {
        SetupPageState st{dir, Config{}};
        st.seams.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        auto started = http::Server::start("127.0.0.1", 0, setup_page_router(st));
        if (!started) std::abort();
        svr = std::move(*started);
        port = svr->port();
    }
    ~Served() {
        if (svr) svr->stop();
        fs::remove_all(dir);
    }
};

void run(benchmark::State& state, Served& s, const char* path) {
    httplib::Client c("127.0.0.1", s.port);
    uint64_t bytes = 0, n = 0;
    for (auto _ : state) {
        const uint64_t before = rchar();
        auto r = c.Get(path);
        bytes += rchar() - before;
        ++n;
        if (!r || r->status != 200) state.SkipWithError("request failed");
    }
    state.counters["read_bytes"] = static_cast<double>(bytes) / static_cast<double>(n);
}

void BM_StatusView10kFiles(benchmark::State& state) {
    Served s("status");
    fs::create_directories(s.dir / "spool");
    for (int i = 0; i < 10000; ++i) {
        const fs::path sub = s.dir / "spool" / fmt::format("{:02}", i % 100);
        if (i < 100) fs::create_directories(sub);
        write_file(sub / fmt::format("f{}", i), 64, 'x');
    }
    std::ofstream(s.dir / "enrolled.json")
        << R"({"collector_id":"c","poll_interval":0,"server_url":"https://fleet.test"})";
    // The status view is served only with every identity file present.
    fs::create_directories(s.dir / "certs");
    for (const char* f : {"collector.crt", "collector.key.enc", "ca.crt", "transport-root.crt"})
        std::ofstream(s.dir / "certs" / f) << "x";
    s.start();
    run(state, s, "/");
}
BENCHMARK(BM_StatusView10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogsTwo10MiB(benchmark::State& state) {
    Served s("logs");
    std::string line(99, 'l');
    line += '\n';
    for (const char* name : {"collector.log", "collector.log.1"}) {
        std::ofstream out(s.dir / "logs" / name, std::ios::binary);
        for (size_t i = 0; i < (10u << 20) / line.size(); ++i) out << line;
    }
    // Few lines in the current file, so the older one is read too.
    std::ofstream(s.dir / "logs" / "collector.log", std::ios::binary | std::ios::trunc)
        << std::string((10u << 20) - 100, 'x') << "\n" << line;
    s.start();
    run(state, s, "/logs");
}
BENCHMARK(BM_LogsTwo10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
