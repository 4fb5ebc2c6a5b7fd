// The carry of a large damaged store into the new store beside a running
// collection and beat sender: a year of raw rows of the four built-in
// domains (host every 15 s, the connection every 30 s, ping every 60 s, the
// dish every 60 s for its last 60 days), more than 500 MB on disk, with one
// page of the host table damaged in the middle. The store is handed to the
// daemon's store cell with the daemon's renewal, which moves it aside and
// begins the carry; then the carry's worker (StoreCarry, stepped as its
// thread steps it) goes through it while a collection thread stores a host
// reading every second and the real beat sender sends a heartbeat and a
// summary beat every 5 s into an outbound queue a reader empties. The
// reader answers each summary beat as the fleet does (the beat's cursor
// acknowledged). The daemon that meets the damage has had every bucket
// before it acknowledged, so what the carry brings in ships as beats of
// carried buckets.
//
// kill_at_percent, when not 0, runs the renewal and the carry in a child
// process, kills it with SIGKILL once that share of the rows is carried,
// and then starts again: the new store put back in the cell as a start
// does, the carry taken up from its record beside the collection and the
// beats, the summary cursor at 0 as in any new daemon run.
//
// Reported:
//   store_MiB, raw_rows, rows_<domain>    the store before the carry
//   carried_<domain>, lost_raw_rows       raw rows in the new store older
//                                         than the damage, and those missing
//   lost_id_runs                          runs of host row ids missing (one
//                                         damaged page: 1)
//   carry_s                               the carry's wall time, through
//                                         the kill and the start when killed
//   carry_before_kill_s, rows_before_kill what the killed process did
//   heartbeats, max_heartbeat_gap_s, p99_heartbeat_gap_s,
//   gaps_over_2x_period                   the heartbeats' spacing from the
//                                         carry's (re)start to the end;
//                                         period_s is the period
//   max_store_wait_ms                     the longest wait of a stored
//                                         reading for the store
//   shipped_buckets                       5-minute buckets of the new store
//                                         older than the damage that reached
//                                         the reader by the carry's end
//   pending_buckets, pending_spans        those still to ship: after the
//                                         acknowledged cursor, or in the
//                                         carried times still to ship (and
//                                         how many separate spans those are)
//   orphaned_buckets, orphaned_<domain>   those neither shipped nor to ship
// The store is made once per process in the system's temporary folder (one
// transaction, prepared statements), copied for each run, and removed at the
// end (about 1.5 GB there while it runs; both cases take some six minutes).
// The figures reported were made with the build the checks run on (the CI
// build type: the product at -O1), built on the other processors and run
// pinned to two:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=CI -DQX_BUILD_BENCHMARKS=ON
//   taskset -c 2-7 cmake --build build -j3 --target bench_store_carry
//   taskset -c 0,1 build/benchmarks/bench_store_carry --benchmark_filter=BM_CarryBesideCollectionAndBeats
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "collector/fleet/beat_sender.hpp"
#include "collector/fleet/outbound.hpp"
#include "collector/state/state.hpp"
#include "collector/state/status_snapshot.hpp"
#include "collector/store_care/store_care.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_tiers.hpp"
#include "source/builtin/builtin_schemas.hpp"

namespace {

using namespace qx;
using namespace qx::collector;
using namespace std::chrono_literals;

const std::string kKey = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr int64_t kDayMsHere = 86'400'000;
constexpr int64_t kDays = 365;
constexpr uint64_t kPeriodSecs = 5;

Status make_tables(StoreConnection& conn, const std::vector<const SourceSchema*>& schemas) {
    for (const SourceSchema* schema : schemas) {
        QX_TRY(ensure_registered(conn, *schema));
        for (RollupTier tier : {RollupTier::FiveMin, RollupTier::Hourly, RollupTier::Daily})
            QX_TRY(ensure_rollup_table(conn, *schema, tier));
    }
    return {};
}

std::vector<const SourceSchema*> builtin_schemas() {
    std::vector<const SourceSchema*> out;
    for (std::string_view domain : kBuiltinDomainKeys)
        if (const SourceSchema* s = builtin_schema(domain)) out.push_back(s);
    return out;
}

Row row_at(const SourceSchema& schema, int64_t t) {
    Row row{schema.domain_key, {}, t};
    for (const auto& c : schema.columns) {
        switch (c.value_type) {
        case ValueType::Int: row.values.push_back(CellValue::Int(t / 1000 % 100'000)); break;
        case ValueType::Real: row.values.push_back(CellValue::Real(static_cast<double>(t % 977) / 7)); break;
        case ValueType::Text: row.values.push_back(CellValue::Text("eth0")); break;
        }
    }
    return row;
}

// Whether the host table still reads whole (a scan of its rows by id).
bool host_table_reads(const std::filesystem::path& db) {
    auto conn = open_encrypted_store_read_only(db, kKey, StoreWriters::None);
    if (!conn) return false;
    auto st = conn->prepare("SELECT count(*) FROM host_metrics NOT INDEXED WHERE uptime_secs >= 0");
    if (!st) return false;
    auto row = st->step();
    return row.ok();
}

int64_t count_of(StoreConnection& conn, const std::string& sql) {
    auto st = conn.prepare(sql);
    if (!st) throw std::runtime_error(st.error().compact());
    auto row = st->step();
    if (!row || !*row) throw std::runtime_error("count: " + sql);
    return st->column_int(0);
}

// The damaged store, made once per process and copied for each run.
struct BigStore {
    std::filesystem::path dir;
    std::filesystem::path db;
    std::map<std::string, uint64_t> rows;
    uint64_t bytes = 0;
    int64_t end_ms = 0;

    BigStore() {
        dir = std::filesystem::temp_directory_path() / fmt::format("qx-bench-store-carry-{}", ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = dir / "made.db";
        const auto schemas = builtin_schemas();
        auto conn = open_encrypted_store(db, kKey);
        if (!conn || !make_tables(*conn, schemas)) throw std::runtime_error("make");
        end_ms = (std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  300'000) *
                     300'000 -
                 3'600'000;
        const int64_t start = end_ms - kDays * kDayMsHere;
        if (!conn->execute_batch("BEGIN")) throw std::runtime_error("begin");
        for (const SourceSchema* schema : schemas) {
            const std::string_view d = schema->domain_key;
            const int64_t step = d == "host" ? 15'000 : d == "connection" ? 30'000 : 60'000;
            const int64_t from = d == "starlink" ? end_ms - 60 * kDayMsHere : start;
            const RawInsert insert(*schema);
            for (int64_t t = from; t < end_ms; t += step) {
                if (!insert.run(*conn, "bench-collector", row_at(*schema, t))) throw std::runtime_error("insert");
                ++rows[std::string(d)];
            }
        }
        if (!conn->execute_batch("COMMIT")) throw std::runtime_error("commit");
        if (!checkpoint_and_close(*conn)) throw std::runtime_error("checkpoint");
        bytes = std::filesystem::file_size(db);
        // A page of the host table in the middle of the file: tried page by
        // page from there until the host table's scan fails (an index
        // page leaves it whole and is put back).
        const uint64_t pages = bytes / 4096;
        for (uint64_t page = pages / 2; page < pages; ++page) {
            std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
            const auto at = static_cast<std::streamoff>((page - 1) * 4096 + 2000);
            char was[8];
            f.seekg(at);
            f.read(was, 8);
            f.seekp(at);
            f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
            f.close();
            if (!host_table_reads(db)) return;
            std::fstream back(db, std::ios::in | std::ios::out | std::ios::binary);
            back.seekp(at);
            back.write(was, 8);
        }
        throw std::runtime_error("no page of the host table found");
    }
    ~BigStore() { std::filesystem::remove_all(dir); }

    uint64_t all_rows() const {
        uint64_t n = 0;
        for (const auto& [d, k] : rows) n += k;
        return n;
    }
};

BigStore& big_store() {
    static BigStore s;
    return s;
}

// A folder of one run: the damaged store at the daemon's name.
struct RunDir {
    std::filesystem::path dir;
    std::filesystem::path db;
    explicit RunDir(const BigStore& big) {
        dir = big.dir / fmt::format("run-{}", ::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = dir / "collector.db";
        std::filesystem::copy_file(big.db, db);
    }
    ~RunDir() { std::filesystem::remove_all(dir); }
};

// The daemon's state over the store at `db`, its renewal set.
struct Daemon {
    CollectorState state;
    std::shared_ptr<LinkStatus> link = std::make_shared<LinkStatus>();
    std::shared_ptr<const SecretString> key = std::make_shared<const SecretString>(kKey);
    // status.json written at once, as the daemon's care does.
    StatusWrite write_status = [this] {
        write_status_snapshot(*link, state.store_notice, state.data_dir, state.acked_cursor->load(),
                              state.summary_cursor->load(), system_wall_clock().now_ms());
    };

    explicit Daemon(const RunDir& run) {
        state.db_path = run.db;
        state.data_dir = run.dir;
        state.collector_id = "bench-collector";
        state.schemas = builtin_schemas();
        const auto schemas = state.schemas;
        state.store.set_renewal(damaged_store_renewal(
            state, write_status, key, [schemas](StoreConnection& c) { return make_tables(c, schemas); },
            system_wall_clock()));
    }

    // The store at its path put in the cell, as a start does; `damaged`
    // when a read is expected to meet the damage (renewed as the lock
    // goes).
    void open(const std::filesystem::path& db, bool damaged) {
        auto opened = open_encrypted_store(db, kKey);
        if (!opened) throw std::runtime_error("open: " + opened.error().compact());
        auto store = state.store.lock();
        *store = std::move(*opened);
        if (!damaged) return;
        (void)store->execute_batch("SELECT count(*) FROM host_metrics NOT INDEXED WHERE uptime_secs >= 0");
        if (!store->damage()) throw std::runtime_error("the damage was not met");
    }
};

// The renewal and the carry in a child process, killed with SIGKILL once
// the carry's record counts `percent` of the store's rows carried (the
// child goes on stepping until the signal lands). Returns the seconds from
// the child's start to the kill.
double carry_and_kill(const RunDir& run, const BigStore& big, int64_t percent) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Daemon d(run);
        d.open(run.db, true);
        StoreCarry carry(d.state, d.write_status, d.key);
        Notify pause;
        bool told = false;
        while (carry.step()) {
            if (!told) {
                auto store = d.state.store.lock();
                const int64_t carried = count_of(*store, "SELECT sum(carried) FROM store_carry_tables");
                if (static_cast<uint64_t>(carried) * 100 >= big.all_rows() * static_cast<uint64_t>(percent)) {
                    told = true;
                    if (::write(pipe_fds[1], "k", 1) != 1) ::_exit(3);
                }
            }
            pause.wait_for(std::stop_token(), kCarryPause);
        }
        (void)::write(pipe_fds[1], "f", 1);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char c = 0;
    const bool asked = ::read(pipe_fds[0], &c, 1) == 1 && c == 'k';
    ::kill(pid, SIGKILL);
    const double carried_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    if (!asked) throw std::runtime_error("the carry ended before the kill");
    return carried_s;
}

void BM_CarryBesideCollectionAndBeats(benchmark::State& bench) {
    const int64_t kill_at_percent = bench.range(0);
    for (auto _ : bench) {
        bench.PauseTiming();
        const BigStore& big = big_store();
        RunDir run(big);
        double carry_before_kill_s = 0;
        uint64_t rows_before_kill = 0;
        if (kill_at_percent > 0) {
            carry_before_kill_s = carry_and_kill(run, big, kill_at_percent);
            auto conn = open_encrypted_store_read_only(run.db, kKey, StoreWriters::None);
            if (!conn) throw std::runtime_error("the new store does not open");
            for (const SourceSchema* s : builtin_schemas())
                rows_before_kill += static_cast<uint64_t>(count_of(
                    *conn, fmt::format("SELECT count(*) FROM {} WHERE timestamp < {}", raw_table_name(s->domain_key),
                                       big.end_ms)));
        }
        Daemon d(run);
        CollectorState& state = d.state;
        if (kill_at_percent > 0) {
            d.open(run.db, false);  // the start after the kill
        } else {
            state.summary_cursor->store(big.end_ms - kBeatBucketMs);
            d.open(run.db, true);  // renewed here: moved aside, the carry begun
        }
        bench.ResumeTiming();

        // The beat sender, its queue read and acknowledged as the fleet does.
        std::vector<int64_t> gaps_ms;
        std::map<std::string, std::set<int64_t>> shipped;
        auto outbound = std::make_shared<OutboundQueue>(32);
        Latch stop;
        BeatSenderOptions options;
        options.stop = &stop;
        options.period_secs = kPeriodSecs;
        std::jthread reader([&](std::stop_token st) {
            std::optional<std::chrono::steady_clock::time_point> last;
            while (auto msg = outbound->pop_until(st, std::chrono::steady_clock::now() + 1h)) {
                if (msg->has_summary_beat()) {
                    for (const auto& b : msg->summary_beat().buckets()) shipped[b.domain()].insert(b.bucket_start());
                    raise_to(*state.summary_cursor, msg->summary_beat().cursor());
                    state.summary_acks_seen.fetch_add(1);
                }
                if (!msg->has_heartbeat()) continue;
                const auto now = std::chrono::steady_clock::now();
                if (last)
                    gaps_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count());
                last = now;
            }
        });
        std::jthread sender([&](std::stop_token st) {
            run_beat_sender(st, state, outbound, state.summary_cursor, options);
        });
        // The collection: a host reading a second.
        std::atomic<int64_t> max_wait_us{0};
        std::jthread collect([&](std::stop_token st) {
            const RawInsert insert(*builtin_schema("host"));
            Notify never;
            while (!st.stop_requested()) {
                const auto asked = std::chrono::steady_clock::now();
                {
                    auto store = state.store.lock();
                    const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - asked)
                                               .count();
                    max_wait_us.store(std::max(max_wait_us.load(), waited));
                    (void)insert.run(*store, state.collector_id,
                                     row_at(*builtin_schema("host"), system_wall_clock().now_ms()));
                }
                never.wait_for(st, 1s);
            }
        });

        const auto began = std::chrono::steady_clock::now();
        StoreCarry carry(state, d.write_status, d.key);
        Notify pause;
        while (carry.step()) pause.wait_for(std::stop_token(), kCarryPause);
        const double carry_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() + carry_before_kill_s;

        bench.PauseTiming();
        collect.request_stop();
        collect.join();
        sender.request_stop();
        sender.join();
        outbound->close();
        reader.request_stop();
        reader.join();
        uint64_t carried = 0;
        uint64_t shipped_buckets = 0;
        uint64_t pending_buckets = 0;
        uint64_t orphaned_buckets = 0;
        std::map<std::string, uint64_t> orphaned;
        uint64_t pending_spans = 0;
        const int64_t cursor = state.summary_cursor->load();
        const auto unshipped = *state.carried_unshipped.lock();
        for (const auto& [domain, spans] : unshipped) pending_spans += spans.size();
        // Whether the carried times still to ship of `domain` meet the bucket at `start`.
        auto to_ship = [&](const std::string& domain, int64_t start) {
            auto it = unshipped.find(domain);
            if (it == unshipped.end()) return false;
            return std::any_of(it->second.begin(), it->second.end(), [&](const CarriedTimes& t) {
                return t.from_ms < start + kBeatBucketMs && t.to_ms >= start;
            });
        };
        int64_t lost_id_runs = 0;
        {
            auto store = state.store.lock();
            for (const SourceSchema* s : state.schemas) {
                const std::string table = raw_table_name(s->domain_key);
                const std::string domain(s->domain_key);
                const auto n = static_cast<uint64_t>(
                    count_of(*store, fmt::format("SELECT count(*) FROM {} WHERE timestamp < {}", table, big.end_ms)));
                bench.counters["carried_" + domain] = static_cast<double>(n);
                carried += n;
                auto st = store->prepare(fmt::format(
                    "SELECT DISTINCT timestamp / {0} * {0} FROM {1} WHERE timestamp < {2}", kBeatBucketMs, table,
                    big.end_ms));
                if (!st) throw std::runtime_error(st.error().compact());
                const std::set<int64_t>& sent = shipped[domain];
                while (true) {
                    auto row = st->step();
                    if (!row) throw std::runtime_error(row.error().compact());
                    if (!*row) break;
                    const int64_t start = st->column_int(0);
                    if (sent.contains(start)) ++shipped_buckets;
                    else if (start > cursor || to_ship(domain, start)) ++pending_buckets;
                    else ++orphaned[domain];
                }
                bench.counters["orphaned_" + domain] = static_cast<double>(orphaned[domain]);
                orphaned_buckets += orphaned[domain];
            }
            // Where a host row id is missing and the next one is there.
            lost_id_runs = count_of(
                *store, fmt::format("SELECT count(*) FROM host_metrics a WHERE a.timestamp < {} AND NOT EXISTS "
                                    "(SELECT 1 FROM host_metrics b WHERE b.id = a.id - 1) AND a.id > 1",
                                    big.end_ms));
            *store = StoreConnection();
        }
        for (const auto& [domain, n] : big.rows) bench.counters["rows_" + domain] = static_cast<double>(n);
        std::sort(gaps_ms.begin(), gaps_ms.end());
        const auto over = std::count_if(gaps_ms.begin(), gaps_ms.end(),
                                        [](int64_t g) { return g > 2 * static_cast<int64_t>(kPeriodSecs) * 1000; });
        bench.counters["carry_s"] = carry_s;
        bench.counters["carry_before_kill_s"] = carry_before_kill_s;
        bench.counters["rows_before_kill"] = static_cast<double>(rows_before_kill);
        bench.counters["raw_rows"] = static_cast<double>(big.all_rows());
        bench.counters["carried_raw_rows"] = static_cast<double>(carried);
        bench.counters["lost_raw_rows"] = static_cast<double>(big.all_rows() - carried);
        bench.counters["lost_id_runs"] = static_cast<double>(lost_id_runs);
        bench.counters["store_MiB"] = static_cast<double>(big.bytes) / (1 << 20);
        bench.counters["period_s"] = static_cast<double>(kPeriodSecs);
        bench.counters["heartbeats"] = static_cast<double>(gaps_ms.size() + 1);
        bench.counters["max_heartbeat_gap_s"] = gaps_ms.empty() ? 0.0 : static_cast<double>(gaps_ms.back()) / 1000;
        bench.counters["p99_heartbeat_gap_s"] =
            gaps_ms.empty() ? 0.0 : static_cast<double>(gaps_ms[(gaps_ms.size() - 1) * 99 / 100]) / 1000;
        bench.counters["gaps_over_2x_period"] = static_cast<double>(over);
        bench.counters["max_store_wait_ms"] = static_cast<double>(max_wait_us.load()) / 1000;
        bench.counters["shipped_buckets"] = static_cast<double>(shipped_buckets);
        bench.counters["pending_buckets"] = static_cast<double>(pending_buckets);
        bench.counters["pending_spans"] = static_cast<double>(pending_spans);
        bench.counters["orphaned_buckets"] = static_cast<double>(orphaned_buckets);
        bench.ResumeTiming();
    }
}

BENCHMARK(BM_CarryBesideCollectionAndBeats)
    ->ArgName("kill_at_percent")
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
