// The host source: CPU usage, memory, disk space, load averages and uptime of
// the collector's own machine, one row every 10 s in host_metrics.
//
// The figures come from a small reader of the kernel's /proc files and
// statvfs, under an injectable root directory so that tests can feed it
// fixture files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "source/source.hpp"

namespace qx {

struct DiskSpace {
    uint64_t total = 0;      // bytes
    uint64_t available = 0;  // bytes available to unprivileged users
};

// Space of the filesystem mounted at `mount_point`, or none when it cannot
// be examined.
using DiskSpaceFn = std::function<std::optional<DiskSpace>(const std::filesystem::path& mount_point)>;
std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& mount_point);

// What one refresh of the host reader finds.
struct HostReadings {
    std::vector<double> cpu_usage;  // per logical CPU, busy share since the previous refresh, 0..100
    uint64_t mem_total = 0;         // bytes
    uint64_t mem_used = 0;          // bytes: total minus available
    std::vector<DiskSpace> disks;   // local filesystems, each device once
    std::array<double, 3> load{};   // 1, 5 and 15 minutes; zeros when unreadable
    std::optional<int64_t> boot_time_secs;
};

// Reads the host's figures from <root>/proc and the mounted filesystems.
// Creating it takes the first CPU times; each refresh measures CPU usage
// since the one before.
class HostInfo {
public:
    explicit HostInfo(std::filesystem::path root = "/", DiskSpaceFn disk_space = statvfs_disk_space);
    HostReadings refresh();

private:
    struct CpuTimes {
        uint64_t busy = 0;
        uint64_t total = 0;
    };
    std::vector<CpuTimes> read_cpu_times(std::optional<int64_t>* boot_time) const;

    std::filesystem::path root_;
    DiskSpaceFn disk_space_;
    std::vector<CpuTimes> previous_;
};

// The host domain's schema.
const SourceSchema& host_schema();

// The host row of one sample: readings turned into the eleven columns, the
// uptime from `now_secs` and the boot time, stamped with the pass's time.
Result<Row> host_row(const SampleContext& ctx, const HostReadings& readings, double now_secs);

// Column list of the host row queries, and the mapper of their result rows.
inline constexpr std::string_view kHostQueryColumns =
    "timestamp, hostname, cpu_usage, cpu_count, mem_total, mem_used, disk_total, disk_used, load_1, load_5, "
    "load_15, uptime_secs";
Result<Row> map_host_row(const Statement& st);

struct HostSourceOptions {
    std::filesystem::path root = "/";
    DiskSpaceFn disk_space = statvfs_disk_space;
    const WallClock* clock = &system_wall_clock();  // the uptime's "now"
};

class HostSource final : public Source {
public:
    HostSource() : HostSource(HostSourceOptions{}) {}
    explicit HostSource(HostSourceOptions options);

    const SourceSchema& schema() const override { return host_schema(); }
    // Computed at once inside the call; the returned future is ready.
    SampleFuture sample(const SampleContext& ctx) override;
    std::optional<uint64_t> default_interval_ms() const override { return 10'000; }
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override;
    Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view collector_id) override;
    Result<std::vector<Row>> rows_since(StoreConnection& conn, std::string_view collector_id, int64_t since_ms,
                                        uint32_t limit) override;
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection& conn, int64_t since_ms) override;
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection& conn, std::span<const std::string> collector_ids,
                                                    int64_t since_ms) override;

private:
    HostSourceOptions options_;
    RawInsert insert_;
    Mutex mu_;  // held for the whole computation of one row
    std::unique_ptr<HostInfo> info_ QX_GUARDED_BY(mu_);  // created by the first sample
};

}  // namespace qx
