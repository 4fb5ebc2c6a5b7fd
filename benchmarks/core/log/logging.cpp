// The cost of a log call the filter rejects, and of formatting one JSON line
// and handing it to the file writer's queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/log/json_log_format.hpp"
#include "core/log/log.hpp"
#include "core/log/log_writer.hpp"
#include "core/log/logging.hpp"

namespace {

using namespace qx::log;

// Logging for the whole process, filter "info,qx_collector::stream=debug",
// with the console on /dev/null so that results stay readable.
void set_up_logging() {
    static bool done = [] {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        ::close(null_fd);
        LogSettings s;
        s.filter = "info,qx_collector::stream=debug";
        s.format = LogFormat::Json;
        return init_logging(s);
    }();
    (void)done;
}

void BM_FilteredOutCall(benchmark::State& state) {
    set_up_logging();
    int64_t n = 0;
    for (auto _ : state) {
        QX_TRACE("qx_collector::daemon", "tick", {"event", "collector.tick"}, {"n", n});
        ++n;
    }
}
BENCHMARK(BM_FilteredOutCall);

// A DEBUG call is not rejected by the quick level check: the target
// directives are searched.
void BM_FilteredOutCallByTarget(benchmark::State& state) {
    set_up_logging();
    int64_t n = 0;
    for (auto _ : state) {
        QX_DEBUG("qx_collector::daemon", "tick", {"event", "collector.tick"}, {"n", n});
        ++n;
    }
}
BENCHMARK(BM_FilteredOutCallByTarget);

class NullSink final : public LineSink {
public:
    std::error_code write_all(std::string_view line) override {
        benchmark::DoNotOptimize(line.data());
        return {};
    }
};

void BM_FormatAndQueueJsonLine(benchmark::State& state) {
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<NullSink>());
    Span session("session", {{"attempt", 3}, {"server", "fleet.example.test:443"}});
    std::string line;
    int64_t dropped = 0;
    size_t bytes = 0;
    uint64_t beats = 0;
    for (auto _ : state) {
        std::initializer_list<Field> fields = {{"event", "stream.beat_sent"},
                                               {"buckets", 12},
                                               {"cursor", uint64_t{1772352300000} + beats},
                                               {"rtt_ms", 41.25},
                                               {"domain", std::string_view("starlink")}};
        line.clear();
        JsonEventFormatter::format(line, Event{Level::Info, "qx_collector::stream", "Summary beat sent",
                                               {fields.begin(), fields.size()}, current_span(),
                                               qx::system_wall_clock().now_ms()});
        bytes = line.size();
        if (!writer->try_send(line)) ++dropped;
        ++beats;
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FormatAndQueueJsonLine);

// The whole path of an enabled event: filter, JSON line, console write
// (to /dev/null here) and counters.
void BM_EmitEnabledEventToJsonConsole(benchmark::State& state) {
    set_up_logging();
    uint64_t beats = 0;
    for (auto _ : state) {
        QX_INFO("qx_collector::stream", "Summary beat sent", {"event", "stream.beat_sent"}, {"buckets", 12},
                {"cursor", uint64_t{1772352300000} + beats}, {"rtt_ms", 41.25});
        ++beats;
    }
}
BENCHMARK(BM_EmitEnabledEventToJsonConsole);

}  // namespace
