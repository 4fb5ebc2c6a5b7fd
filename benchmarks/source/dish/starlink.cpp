// The starlink source's costs: one sampling cycle over replies that arrive
// at once (the source's own CPU and heap use per cycle, the reply bytes it
// reads), storing a cycle's row with its ring rows in a real encrypted store
// with and without one transaction, the first cycle's 900 ring rows, the
// obstruction map's text form (a sky disc that codes as runs, and noise kept
// raw), and the map fetch's reading of a 123 × 123 reply.
//
// Counters: allocs and alloc_bytes per iteration count every heap allocation
// made while the iteration runs; reply_bytes is the JSON text the cycle reads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/store/dish_ring.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/dish_json.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/dish/starlink_source.hpp"
#include <google/protobuf/util/json_util.h>

#include "source/dish/dish_client.hpp"
#include "source/dish/dish_proto.hpp"
#include "tests/support/dish_replies.hpp"
#include "tests/support/fake_dish.hpp"

namespace {

std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_bytes{0};

void count(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
    count(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    count(n);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qx;

constexpr std::string_view kDekHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int64_t kNow = 1'765'000'000'000;

// Replies that arrive at once, copied out as a dish client would hand them.
class InstantDish final : public DishCaller {
public:
    InstantDish()
        : status_(test::dish_status_reply()),
          location_(test::dish_location_reply()),
          history_(test::dish_history_reply(100'000, 900, kNow)),
          map_(test::dish_obstruction_map_reply()),
          diagnostics_(test::dish_diagnostics_reply()) {}
    Result<std::string> call(std::string_view command) override {
        const std::string* r = command == "get_status"     ? &status_
                               : command == "get_location" ? &location_
                               : command == "get_history"  ? &history_
                               : command == "get_diagnostics" ? &diagnostics_
                                                              : &map_;
        bytes.fetch_add(r->size(), std::memory_order_relaxed);
        return *r;
    }
    const std::string& address() const override { return address_; }
    std::atomic<uint64_t> bytes{0};

private:
    std::string status_, location_, history_, map_, diagnostics_, address_ = "http://127.0.0.1:1";
};

// One steady-state cycle (30 s of history), on the calling thread; the
// background fetches are off their due times after the first cycle.
void BM_Cycle(benchmark::State& bench) {
    auto dish = std::make_shared<InstantDish>();
    StarlinkSource source(dish);
    (void)source.run_cycle(kNow);
    source.wait_for_fetches();
    (void)source.take_ring_samples();
    int64_t now = kNow;
    const uint64_t a0 = g_allocs.load(), b0 = g_bytes.load(), r0 = dish->bytes.load();
    for (auto _ : bench) {
        now += 1000;
        auto rows = source.run_cycle(now);
        auto ring = source.take_ring_samples();
        benchmark::DoNotOptimize(rows);
        benchmark::DoNotOptimize(ring);
    }
    const double n = static_cast<double>(bench.iterations());
    bench.counters["allocs"] = static_cast<double>(g_allocs.load() - a0) / n;
    bench.counters["alloc_bytes"] = static_cast<double>(g_bytes.load() - b0) / n;
    bench.counters["reply_bytes"] = static_cast<double>(dish->bytes.load() - r0) / n;
}
BENCHMARK(BM_Cycle)->Unit(benchmark::kMicrosecond);

// The encoded size of a reply (the gRPC message on the wire, without its
// 5-byte frame header).
std::unique_ptr<google::protobuf::Message> as_message(const std::string& json) {
    auto pool = dish_descriptor_pool();
    const auto* type = (*pool)->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
    std::unique_ptr<google::protobuf::Message> msg((*pool)->prototype(type)->New());
    (void)google::protobuf::util::JsonStringToMessage(json, msg.get());
    return msg;
}

// The JSON text the dish client hands over for a reply.
size_t render_reply_size(const std::string& json) { return render_dish_json(*as_message(json)).size(); }

size_t wire_size(const std::string& json) {
    return as_message(json)->ByteSizeLong();
}

// One steady-state cycle against the fake dish on loopback, through the
// dish client: the whole cycle's wall time and the source thread's CPU.
void BM_CycleLoopback(benchmark::State& bench) {
    test::FakeDish fake;
    const std::string status = test::dish_status_reply(), location = test::dish_location_reply(),
                      history = test::dish_history_reply(100'000, 900, kNow);
    fake.script("get_status", test::FakeReply::of_json(status));
    fake.script("get_location", test::FakeReply::of_json(location));
    fake.script("get_history", test::FakeReply::of_json(history));
    fake.script("dish_get_obstruction_map", test::FakeReply::of_json(test::dish_obstruction_map_reply()));
    fake.script("get_diagnostics", test::FakeReply::of_json(test::dish_diagnostics_reply()));
    auto client = connect_dish_channel(fake.address(), std::nullopt, kDishRequestLimitS);
    if (!client) {
        bench.SkipWithError(client.error().compact().c_str());
        return;
    }
    StarlinkSource source(make_dish_caller(std::move(*client)));
    (void)source.run_cycle(kNow);
    source.wait_for_fetches();
    (void)source.take_ring_samples();
    int64_t now = kNow;
    const uint64_t a0 = g_allocs.load(), b0 = g_bytes.load();
    for (auto _ : bench) {
        now += 1000;
        auto rows = source.run_cycle(now);
        auto ring = source.take_ring_samples();
        benchmark::DoNotOptimize(rows);
    }
    const double n = static_cast<double>(bench.iterations());
    bench.counters["allocs"] = static_cast<double>(g_allocs.load() - a0) / n;
    bench.counters["alloc_bytes"] = static_cast<double>(g_bytes.load() - b0) / n;
    bench.counters["wire_bytes"] = static_cast<double>(wire_size(status) + wire_size(location) + wire_size(history));
    bench.counters["json_bytes"] = static_cast<double>(render_reply_size(status) + render_reply_size(location) +
                                                       render_reply_size(history));
}
BENCHMARK(BM_CycleLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first cycle: 900 s of history into ring rows.
void BM_FirstCycle(benchmark::State& bench) {
    auto dish = std::make_shared<InstantDish>();
    size_t ring = 0;
    for (auto _ : bench) {
        StarlinkSource source(dish);
        auto rows = source.run_cycle(kNow);
        ring = source.take_ring_samples().size();
        source.wait_for_fetches();
        benchmark::DoNotOptimize(rows);
    }
    bench.counters["ring_rows"] = static_cast<double>(ring);
}
BENCHMARK(BM_FirstCycle)->Unit(benchmark::kMicrosecond);

// Storing one row and `ring` ring rows the way the collection loop does,
// each insert its own commit (arg 1 = 0) or all in one transaction (1).
void BM_StoreTick(benchmark::State& bench) {
    const bool batched = bench.range(0) != 0;
    const auto ring_count = static_cast<size_t>(bench.range(1));
    char dir_template[] = "/tmp/qx-bench-starlink-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(dir_template);
    auto conn = open_encrypted_store(dir / "collector.db", kDekHex);
    if (!conn || !ensure_registered(*conn, starlink_schema())) {
        bench.SkipWithError("store failed");
        return;
    }
    auto dish = std::make_shared<InstantDish>();
    StarlinkSource source(dish);
    auto first = source.run_cycle(kNow);
    source.wait_for_fetches();
    std::vector<Row> ring = source.take_ring_samples();
    ring.resize(std::min(ring.size(), ring_count));
    Row row = first->front();
    std::vector<RingSample> samples(ring.size());
    int64_t shift = 0;
    for (auto _ : bench) {
        shift += 1'000'000;
        if (batched) (void)conn->execute_batch("BEGIN");
        row.timestamp = kNow + shift;
        (void)source.store_row(*conn, "c-bench", row);
        for (size_t i = 0; i < ring.size(); ++i) {
            samples[i].timestamp = ring[i].timestamp + shift;
            samples[i].values.fill(1.5);
        }
        (void)insert_ring_samples(*conn, "c-bench", samples);
        if (batched) (void)conn->execute_batch("COMMIT");
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreTick)->Args({0, 30})->Args({1, 30})->Args({0, 900})->Args({1, 900})->Unit(benchmark::kMicrosecond);

std::vector<double> disc_map() {
    std::vector<double> cells;
    for (size_t r = 0; r < 123; ++r)
        for (size_t c = 0; c < 123; ++c) cells.push_back(test::map_snr(r, c, 123));
    return cells;
}

std::vector<double> noise_map() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> cells(123 * 123);
    for (double& v : cells) v = u(rng);
    return cells;
}

void BM_Encode(benchmark::State& bench) {
    const std::vector<double> cells = bench.range(0) ? noise_map() : disc_map();
    size_t len = 0;
    for (auto _ : bench) {
        std::string text = encode_obstruction_map(123, 123, cells, 25, 60.5);
        len = text.size();
        benchmark::DoNotOptimize(text);
    }
    bench.counters["text_len"] = static_cast<double>(len);
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& bench) {
    const std::vector<double> cells = bench.range(0) ? noise_map() : disc_map();
    const std::string text = encode_obstruction_map(123, 123, cells, 25, 60.5);
    for (auto _ : bench) {
        auto map = decode_obstruction_map(text);
        benchmark::DoNotOptimize(map);
    }
    bench.counters["text_len"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The map fetch's work on a 123 × 123 reply: the JSON read, then the grid,
// its summary and its text.
void BM_MapReply(benchmark::State& bench) {
    const std::string reply = test::dish_obstruction_map_reply();
    for (auto _ : bench) {
        auto value = json::parse_strict(reply);
        auto snap = obstruction_snapshot_from_reply(*value, kNow);
        benchmark::DoNotOptimize(snap);
    }
    bench.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_MapReply)->Unit(benchmark::kMicrosecond);

void BM_MapReplyJsonRead(benchmark::State& bench) {
    const std::string reply = test::dish_obstruction_map_reply();
    for (auto _ : bench) {
        auto value = json::parse_strict(reply);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_MapReplyJsonRead)->Unit(benchmark::kMicrosecond);

}  // namespace
