/*
 * Tests HostSource on /proc files written under a temporary root, with an injected disk-space
 * function and a manual clock so the results are exact. It then covers host_row's edge cases, the
 * host schema's hints, and a live sample of this machine stored and read back. CPU usage comes
 * from the difference between two reads of proc/stat, so the first sample reads 0 and the second
 * gives the busy share. Disk totals come only from mounts of real, distinct devices, asked through
 * the disk_space callback.
 */
#include "source/host/host.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

const std::string kHostKey(64, 'b');

// Creates missing parent directories first, so files such as proc/stat can be written under a
// fresh root.
void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Per-CPU lines: user nice system idle iowait irq softirq steal guest guest_nice.
std::string proc_stat(const std::vector<std::pair<uint64_t, uint64_t>>& busy_idle, int64_t btime) {
    std::string s = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (size_t i = 0; i < busy_idle.size(); ++i) {
        // For busy 100 and idle 900 the line holds user 48, system 50, irq 1 and steal 1 (sum
        // 100), idle 899 and iowait 1 (sum 900), plus guest 5.
        auto [busy, idle] = busy_idle[i];
        // busy split over user, system, irq and steal; idle over idle and iowait;
        // guest time is part of user time and must not count twice.
        s += fmt::format("cpu{} {} 0 {} {} {} {} 0 {} 5 0\n", i, busy - busy / 2 - 2, busy / 2, idle - 1, 1, 1, 1);
    }
    s += "intr 12345\nctxt 999\n";
    s += fmt::format("btime {}\nprocesses 42\n", btime);
    return s;
}

// Four CPUs at 100 busy and 900 idle ticks; the mounts mix a real root, a bind of the same device,
// pseudo, network and loop filesystems and an escaped space, and only two paths have disk figures.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        write(root_ / "proc/stat", proc_stat({{100, 900}, {100, 900}, {100, 900}, {100, 900}}, kBoot));
        write(root_ / "proc/meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\n"
                                      "MemAvailable:    250 kB\nBuffers:          10 kB\n");
        write(root_ / "proc/loadavg", "0.50 0.25 0.125 1/100 123\n");
        write(root_ / "proc/mounts",
              "/dev/sda1 / ext4 rw,relatime 0 0\n"
              "proc /proc proc rw 0 0\n"
              "tmpfs /run tmpfs rw 0 0\n"
              "/dev/sda1 /mnt/bind ext4 rw 0 0\n"
              "/dev/sdb1 /mnt/data\\040disk xfs rw 0 0\n"
              "server:/export /mnt/nfs nfs4 rw 0 0\n"
              "/dev/loop0 /snap/core squashfs ro 0 0\n");
        // root_ / "" keeps a trailing separator, the form in which the root mount is asked; each
        // pair is total then available, as the expected used disk shows.
        spaces_ = {{root_ / "", {100, 30}}, {root_ / "mnt/data disk", {50, 60}}};
    }

    HostSourceOptions options() {
        HostSourceOptions o;
        o.root = root_;
        // Records each path asked and answers nullopt for paths without figures.
        o.disk_space = [this](const std::filesystem::path& p) -> std::optional<DiskSpace> {
            asked_.push_back(p);
            auto it = spaces_.find(p);
            if (it == spaces_.end()) return std::nullopt;
            return it->second;
        };
        o.clock = &clock_;
        return o;
    }

    static constexpr int64_t kBoot = 1'700'000'000;
    test::TempDir dir_;
    std::filesystem::path root_;
    std::map<std::filesystem::path, DiskSpace> spaces_;
    std::vector<std::filesystem::path> asked_;
    // Boot time plus 3600 s and 250 ms, so uptime reads 3600 with the fraction dropped.
    ManualClock clock_{(kBoot + 3600) * 1000 + 250};
};

TEST_F(HostFixture, RowArithmeticFromProcFiles) {
    HostSource source(options());
    SampleContext ctx{"site-box", "c1", 1'234'567};

    // The first sample measures CPU between the reader's creation and its
    // first refresh: the same file here, so no busy time.
    auto first = source.sample(ctx).get();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].values[1], CellValue::Real(0.0));

    // Busy deltas of 10, 20, 30 and 40 out of 100 ticks each.
    write(root_ / "proc/stat", proc_stat({{110, 990}, {120, 980}, {130, 970}, {140, 960}}, kBoot));
    asked_.clear();
    auto second = source.sample(ctx).get();
    ASSERT_TRUE(second) << second.error().message();
    const Row& row = (*second)[0];
    EXPECT_EQ(row.domain_key, "host");
    EXPECT_EQ(row.timestamp, 1'234'567);  // the pass's time, not the clock's
    // 25.0 is the mean of 10, 20, 30 and 40 %; memory is in bytes, with 1000 kB total and 1000 -
    // 250 = 750 kB used; disk total 150 is 100 + 50.
    std::vector<CellValue> want = {
        CellValue::Text("site-box"),
        CellValue::Real(25.0),
        CellValue::Int(4),
        CellValue::Int(1000 * 1024),
        CellValue::Int(750 * 1024),
        CellValue::Int(150),
        CellValue::Int(70),  // 100-30, and the second disk's negative difference counts 0
        CellValue::Real(0.5),
        CellValue::Real(0.25),
        CellValue::Real(0.125),
        CellValue::Int(3600),
    };
    ASSERT_EQ(row.values.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        // Real cells are compared with a tolerance, since averaging can leave rounding error.
        if (auto r = row.values[i].if_real(); r && want[i].if_real())
            EXPECT_NEAR(*r, *want[i].if_real(), 1e-9) << host_schema().columns[i].name;
        else
            EXPECT_EQ(row.values[i], want[i]) << host_schema().columns[i].name;
    }
    // Only real, distinct devices are examined (escaped space decoded).
    EXPECT_EQ(asked_, (std::vector<std::filesystem::path>{root_ / "", root_ / "mnt/data disk"}));
}

// Missing meminfo and loadavg, and a stat file without per-CPU lines, give zero CPU, cores, memory
// and load rather than an error.
TEST_F(HostFixture, MissingFilesGiveZeros) {
    std::filesystem::remove(root_ / "proc/loadavg");
    std::filesystem::remove(root_ / "proc/meminfo");
    write(root_ / "proc/stat", "cpu  1 2 3 4\n");  // no per-CPU lines, no btime
    HostSource source(options());
    auto rows = source.sample(SampleContext{"h", "c", 5}).get();
    ASSERT_TRUE(rows);
    const auto& v = (*rows)[0].values;
    EXPECT_EQ(v[1], CellValue::Real(0.0));
    EXPECT_EQ(v[2], CellValue::Int(0));
    EXPECT_EQ(v[3], CellValue::Int(0));
    EXPECT_EQ(v[7], CellValue::Real(0.0));
    // Without a boot time, 0 stands for it.
    EXPECT_EQ(v[10], CellValue::Int(kBoot + 3600));
}

// A boot time after now clamps uptime to 0, 1500.9 - 1000 drops its fraction to give 500, and no
// CPUs give 0 usage while boot 0 makes uptime equal to now.
TEST(HostRow, UptimeAndCpuEdges) {
    struct Case {
        const char* what;
        std::vector<double> cpus;
        std::optional<int64_t> boot;
        double now;
        double want_cpu;
        int64_t want_uptime;
    };
    const Case cases[] = {
        {"boot in the future", {50.0}, 2000, 1000.0, 50.0, 0},
        {"fraction dropped", {10.0, 20.0, 30.0, 40.0}, 1000, 1500.9, 25.0, 500},
        {"no cpus", {}, 0, 10.0, 0.0, 10},
    };
    for (const auto& c : cases) {
        HostReadings r;
        r.cpu_usage = c.cpus;
        r.boot_time_secs = c.boot;
        auto row = host_row(SampleContext{"h", "c", 7}, r, c.now);
        ASSERT_TRUE(row) << c.what;
        EXPECT_EQ(row->values[1], CellValue::Real(c.want_cpu)) << c.what;
        EXPECT_EQ(row->values[2], CellValue::Int(static_cast<int64_t>(c.cpus.size()))) << c.what;
        EXPECT_EQ(row->values[10], CellValue::Int(c.want_uptime)) << c.what;
    }
}

// Exactly four columns carry a live hint, each with a priority equal to its headline rank from 0
// to 3; dereferencing headline_rank needs every hinted column to have one.
TEST(HostSchema, MatchesTheHostTable) {
    const SourceSchema& s = host_schema();
    EXPECT_TRUE(validate_schema(s, {}));
    EXPECT_EQ(s.title, "Host");
    EXPECT_EQ(s.ordinal, 3);
    EXPECT_EQ(s.schema_version, 1);
    EXPECT_TRUE(s.blobs.empty());
    std::string hinted;
    for (const auto& c : s.columns)
        if (c.live_hint) hinted += fmt::format("{}:{}:{} ", c.name, c.live_hint->priority, *c.headline_rank);
    EXPECT_EQ(hinted, "cpu_usage:0:0 mem_used:1:1 disk_used:2:2 load_1:3:3 ");
    EXPECT_EQ(s.columns[4].ratio_denominator, "mem_total");
    EXPECT_EQ(s.columns[6].ratio_denominator, "disk_total");
    EXPECT_EQ(&s, &host_schema());
}

// Samples the real machine, so only ranges are checked, then stores both samples: a repeated row
// writes 0, rows_since is strictly after the first timestamp, and bad rows are refused with exact
// messages.
TEST(HostSource, SamplesThisMachineAndStoresIt) {
    HostSource source;
    EXPECT_EQ(source.default_interval_ms(), 10'000u);
    SampleContext ctx{"this-host", "me", 1'700'000'000'000};
    auto sampled = source.sample(ctx).get();
    ASSERT_TRUE(sampled) << sampled.error().message();
    ASSERT_EQ(sampled->size(), 1u);
    const Row& row = (*sampled)[0];
    EXPECT_EQ(row.values[0], CellValue::Text("this-host"));
    EXPECT_GT(*row.values[2].if_int(), 0);                             // cores
    EXPECT_GT(*row.values[3].if_int(), 0);                             // memory
    EXPECT_LE(*row.values[4].if_int(), *row.values[3].if_int());       // used <= total
    EXPECT_GT(*row.values[5].if_int(), 0);                             // disk
    EXPECT_LE(*row.values[6].if_int(), *row.values[5].if_int());
    EXPECT_GE(*row.values[7].if_real(), 0.0);
    EXPECT_GT(*row.values[10].if_int(), 0);                            // uptime
    // A second sample 10 s later gives a CPU share measured between the two reads.
    auto later = source.sample(SampleContext{"this-host", "me", ctx.now_ms + 10'000}).get();
    ASSERT_TRUE(later);
    double cpu = *(*later)[0].values[1].if_real();
    EXPECT_GE(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);

    test::TempDir dir;
    auto conn = open_encrypted_store(dir / "collector.db", kHostKey);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(ensure_registered(*conn, source.schema()));
    auto stored = source.store_row(*conn, "me", row);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, 1);
    auto again = source.store_row(*conn, "me", row);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
    ASSERT_EQ(*source.store_row(*conn, "me", (*later)[0]), 1);

    auto latest = source.latest_row(*conn, "me");
    ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().message());
    EXPECT_EQ(**latest, (*later)[0]);
    auto since = source.rows_since(*conn, "me", row.timestamp, 10);
    ASSERT_TRUE(since);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ((*since)[0].timestamp, ctx.now_ms + 10'000);
    EXPECT_EQ(source.rows_since(*conn, "me", 0, 10)->size(), 2u);
    EXPECT_FALSE(*source.latest_row(*conn, "someone-else"));

    Row short_row = row;
    short_row.values.pop_back();
    auto bad = source.store_row(*conn, "me", short_row);
    ASSERT_FALSE(bad);
    // A row one cell short of the 11 columns fails with both counts in the message.
    EXPECT_EQ(bad.error().message(), "wrong number of SQL parameters: 10 given, 11 expected");

    // An empty cell would make INSERT OR IGNORE skip the row silently.
    Row hole = row;
    // A new timestamp keeps this row from being a duplicate, so the refusal comes from the null
    // cell.
    hole.timestamp += 1;
    hole.values[7] = CellValue::Null();
    auto refused = source.store_row(*conn, "me", hole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "host.load_1: no value — every host_metrics column needs one");

    // An empty id list gives no series.
    EXPECT_TRUE(source.fleet_means_for(*conn, {}, 0)->empty());
}

}  // namespace
}  // namespace qx
