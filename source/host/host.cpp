/*
 * Samples the collector's own machine from the kernel's /proc files under `root_` and turns the
 * readings into host rows. HostInfo keeps the previous per-CPU times, so each refresh reports CPU
 * usage as the change since the one before. host_row averages CPUs and sums disks into one row,
 * and map_host_row reads stored rows back in the same column order as kHostQueryColumns.
 * HostSource builds its HostInfo lazily inside `sample` under `mu_`, and answers the store queries
 * from the host_metrics table.
 */
#include "source/host/host.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "core/fs.hpp"

namespace qx {

namespace {

// Skips leading spaces and tabs, returns the next token and leaves `line` just past it; for "
// cpu0 12" it returns "cpu0" and leaves " 12". A blank or all-space line is emptied and gives an
// empty field.
std::string_view next_field(std::string_view& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t");
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// The whole of `s` must parse: "12kB" or an empty string gives none rather than a partial number.
template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits on '\n' without yielding an empty last line for a trailing newline: "a\nb\n" calls `f`
// with "a" and "b" only, and empty text calls it never.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// /proc/mounts writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(std::string_view s) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a backslash followed by exactly three octal digits is decoded; for "\040" that is
        // 0*64+4*8+0 = 32, a space. Any other backslash is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Filesystems that are not the host's own storage: kernel interfaces, memory
// file systems, read-only images that always read full, and network mounts
// (which are someone else's disks and whose statvfs can hang).
bool counts_as_disk(std::string_view fs_type) {
    // Any type not in this set counts as a disk, including types not named here.
    static const std::set<std::string_view> skip = {
        "proc",      "sysfs",       "devtmpfs", "devpts",     "tmpfs",       "ramfs",     "cgroup",
        "cgroup2",   "securityfs",  "pstore",   "bpf",        "debugfs",     "tracefs",   "mqueue",
        "hugetlbfs", "fusectl",     "configfs", "autofs",     "binfmt_misc", "rpc_pipefs", "nsfs",
        "efivarfs",  "selinuxfs",   "squashfs", "iso9660",    "nfs",         "nfs4",      "nfsd",
        "cifs",      "smb3",        "smbfs",    "9p",         "ceph",        "glusterfs", "fuse.sshfs",
        "sshfs",     "fuse.lxcfs",  "fuse.gvfsd-fuse", "fuse.portal",
    };
    return !skip.contains(fs_type);
}

// Reads the first field as KiB and returns bytes: " 16384 kB" gives 16777216. An unreadable number
// gives 0.
uint64_t kib_field(std::string_view rest) {
    auto v = number<uint64_t>(next_field(rest));
    return v ? *v * 1024 : 0;
}

}  // namespace

std::optional<DiskSpace> statvfs_disk_space(const std::filesystem::path& mount_point) {
    struct statvfs st{};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    // The fragment size is the unit of the block counts; the block size is the fallback when it is
    // reported as 0. For example, 1000 blocks of 4096 bytes give 4096000.
    uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return DiskSpace{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

// ---- HostInfo ----

HostInfo::HostInfo(std::filesystem::path root, DiskSpaceFn disk_space)
    : root_(std::move(root)), disk_space_(std::move(disk_space)) {
    // Takes the baseline times at construction so that the first refresh has something to compare
    // with; the boot time is not needed here, hence nullptr.
    previous_ = read_cpu_times(nullptr);
}

std::vector<HostInfo::CpuTimes> HostInfo::read_cpu_times(std::optional<int64_t>* boot_time) const {
    std::vector<CpuTimes> cpus;
    auto text = fs::read_file(root_ / "proc/stat");
    // A missing or unreadable stat file gives no CPUs, so the row then shows zero cores and 0%
    // CPU.
    if (!text) return cpus;
    for_each_line(*text, [&](std::string_view line) {
        std::string_view rest = line;
        std::string_view key = next_field(rest);
        if (key == "btime" && boot_time != nullptr) {
            *boot_time = number<int64_t>(next_field(rest));
            return;
        }
        // "cpuN user nice system idle iowait irq softirq steal guest guest_nice";
        // the plain "cpu" line is the sum of all of them.
        if (key.size() <= 3 || !key.starts_with("cpu")) return;
        uint64_t fields[8] = {};
        // Only the first eight counters are read, and a missing or non-numeric one counts as 0.
        for (uint64_t& f : fields) f = number<uint64_t>(next_field(rest)).value_or(0);
        uint64_t total = 0;
        for (uint64_t f : fields) total += f;  // guest time is already inside user time
        // Idle plus iowait are idle time, and the rest is busy: for 100 0 50 800 50 0 0 0 the
        // total is 1000, idle is 850 and busy is 150.
        uint64_t idle = fields[3] + fields[4];
        cpus.push_back(CpuTimes{total - idle, total});
    });
    return cpus;
}

HostReadings HostInfo::refresh() {
    HostReadings r;

    std::vector<CpuTimes> now = read_cpu_times(&r.boot_time_secs);
    r.cpu_usage.reserve(now.size());
    for (size_t i = 0; i < now.size(); ++i) {
        double usage = 0.0;
        // Usage stays 0 in three cases: for a CPU with no earlier entry, when its total did not
        // grow (no division by zero), or when busy went backwards. For example, busy 150→250 over
        // total 1000→1400 gives 100/400 = 25%.
        if (i < previous_.size() && now[i].total > previous_[i].total && now[i].busy >= previous_[i].busy) {
            double busy = static_cast<double>(now[i].busy - previous_[i].busy);
            double total = static_cast<double>(now[i].total - previous_[i].total);
            usage = std::clamp(busy / total * 100.0, 0.0, 100.0);
        }
        r.cpu_usage.push_back(usage);
    }
    // Replaced even when empty, so the next refresh measures against this reading.
    previous_ = std::move(now);

    if (auto mem = fs::read_file(root_ / "proc/meminfo")) {
        std::optional<uint64_t> total, available;
        uint64_t free = 0, buffers = 0, cached = 0;
        for_each_line(*mem, [&](std::string_view line) {
            std::string_view rest = line;
            std::string_view key = next_field(rest);
            if (key == "MemTotal:") total = kib_field(rest);
            else if (key == "MemAvailable:") available = kib_field(rest);
            else if (key == "MemFree:") free = kib_field(rest);
            else if (key == "Buffers:") buffers = kib_field(rest);
            else if (key == "Cached:") cached = kib_field(rest);
        });
        r.mem_total = total.value_or(0);
        // The fallback estimate is used only when the MemAvailable line is absent.
        uint64_t avail = available.value_or(free + buffers + cached);  // kernels before 3.14
        // Used memory is floored at 0, which also covers a missing MemTotal.
        r.mem_used = r.mem_total > avail ? r.mem_total - avail : 0;
    }

    if (auto mounts = fs::read_file(root_ / "proc/mounts")) {
        // Devices are deduplicated by their name, so the first mount of a device in file order is
        // the one that gets measured.
        std::set<std::string> seen_devices;
        for_each_line(*mounts, [&](std::string_view line) {
            std::string_view rest = line;
            std::string device(next_field(rest));
            std::string mount_point = unescape_mount_path(next_field(rest));
            std::string_view fs_type = next_field(rest);
            if (device.empty() || mount_point.empty() || !counts_as_disk(fs_type)) return;
            if (!seen_devices.insert(device).second) return;  // a bind mount of a disk already counted
            // The mount point is re-rooted under `root_`: with root "/fx", "/home" becomes
            // "/fx/home", and with "/" it stays "/home".
            auto space = disk_space_(root_ / std::filesystem::path(mount_point).relative_path());
            // Filesystems that cannot be examined, or that report zero size, are left out of the
            // totals.
            if (space && space->total > 0) r.disks.push_back(*space);
        });
    }

    if (auto load = fs::read_file(root_ / "proc/loadavg")) {
        std::string_view rest = *load;
        std::array<double, 3> v{};
        bool ok = true;
        for (double& x : v) {
            std::string_view f = next_field(rest);
            auto parsed = number<double>(f);
            // If any of the three fields fails to parse, all three load values stay 0.
            if (!parsed) ok = false;
            else x = *parsed;
        }
        if (ok) r.load = v;
    }
    return r;
}

// ---- Schema and rows ----

const SourceSchema& host_schema() {
    // Built once, on the first call; the column order here must match the mapper's indices and
    // kHostQueryColumns.
    static const SourceSchema schema = [] {
        auto column = [](std::string name, std::string label, ValueType t, ColumnKind k, DisplayFormat d,
                         std::optional<uint8_t> live, std::optional<std::string> ratio = std::nullopt) {
            ColumnDef c;
            // Only columns with a headline rank (cpu 0, memory 1, disk 2, load 3) get a live hint.
            if (live) c.live_hint = LiveHint{std::nullopt, false, true, *live};
            c.name = std::move(name);
            c.label = std::move(label);
            c.ratio_denominator = std::move(ratio);
            c.headline_rank = live;
            c.value_type = t;
            c.kind = k;
            c.display = d;
            return c;
        };
        using VT = ValueType;
        using CK = ColumnKind;
        using DF = DisplayFormat;
        SourceSchema s;
        s.domain_key = "host";
        s.title = "Host";
        s.columns = {
            column("hostname", "Hostname", VT::Text, CK::State, DF::Hidden, std::nullopt),
            column("cpu_usage", "CPU", VT::Real, CK::Level, DF::Percent, 0),
            column("cpu_count", "Cores", VT::Int, CK::Level, DF::Plain, std::nullopt),
            column("mem_total", "Memory total", VT::Int, CK::Level, DF::Bytes, std::nullopt),
            column("mem_used", "Memory", VT::Int, CK::Level, DF::RatioPercent, 1, "mem_total"),
            column("disk_total", "Disk total", VT::Int, CK::Level, DF::Bytes, std::nullopt),
            column("disk_used", "Disk", VT::Int, CK::Level, DF::RatioPercent, 2, "disk_total"),
            column("load_1", "Load", VT::Real, CK::Spread, DF::Number, 3),
            column("load_5", "Load (5m)", VT::Real, CK::Spread, DF::Plain, std::nullopt),
            column("load_15", "Load (15m)", VT::Real, CK::Spread, DF::Plain, std::nullopt),
            column("uptime_secs", "Uptime", VT::Int, CK::Level, DF::Duration, std::nullopt),
        };
        s.blobs = {};
        s.schema_version = 1;
        s.ordinal = 3;
        return s;
    }();
    return schema;
}

namespace {

// Saturates at the int64 maximum, because store integers are signed.
int64_t to_i64(uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(v);
}

}  // namespace

Result<Row> host_row(const SampleContext& ctx, const HostReadings& r, double now_secs) {
    double cpu = 0.0;
    // Plain mean over CPUs: [20, 40] gives 30. With no CPUs it stays 0.
    if (!r.cpu_usage.empty()) {
        for (double u : r.cpu_usage) cpu += u;
        cpu /= static_cast<double>(r.cpu_usage.size());
    }
    uint64_t disk_total = 0, disk_used = 0;
    for (const auto& d : r.disks) {
        disk_total += d.total;
        // A disk's used space is total minus available, floored at 0, then summed over all disks.
        disk_used += d.total > d.available ? d.total - d.available : 0;
    }
    // A boot time in the future gives 0; one that cannot be read counts as 0.
    double uptime = now_secs - static_cast<double>(r.boot_time_secs.value_or(0));
    int64_t uptime_secs = 0;
    // The threshold sits just below the int64 maximum, so the cast cannot overflow; an uptime of 0
    // or less stays 0.
    if (uptime >= 9.2e18) uptime_secs = std::numeric_limits<int64_t>::max();
    else if (uptime > 0) uptime_secs = static_cast<int64_t>(uptime);

    // Cells are given by column name; the schema decides their order in the row.
    return build_row(host_schema(), ctx.now_ms,
                     {
                         {"hostname", CellValue::Text(ctx.hostname)},
                         {"cpu_usage", CellValue::Real(cpu)},
                         {"cpu_count", CellValue::Int(static_cast<int64_t>(r.cpu_usage.size()))},
                         {"mem_total", CellValue::Int(to_i64(r.mem_total))},
                         {"mem_used", CellValue::Int(to_i64(r.mem_used))},
                         {"disk_total", CellValue::Int(to_i64(disk_total))},
                         {"disk_used", CellValue::Int(to_i64(disk_used))},
                         {"load_1", CellValue::Real(r.load[0])},
                         {"load_5", CellValue::Real(r.load[1])},
                         {"load_15", CellValue::Real(r.load[2])},
                         {"uptime_secs", CellValue::Int(uptime_secs)},
                     });
}

Result<Row> map_host_row(const Statement& st) {
    // Any cell of the wrong storage class returns the getter's error, and no partial row is
    // returned.
    Row row{"host", {}, 0};
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    row.timestamp = *ts;
    row.values.reserve(11);
    auto text = st.get_text(1);
    if (!text) return std::move(text).error();
    row.values.push_back(CellValue::Text(std::move(*text)));
    auto real_at = [&](int col) -> Status {
        auto v = st.get_real(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Real(*v));
        return {};
    };
    auto int_at = [&](int col) -> Status {
        auto v = st.get_int(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Int(*v));
        return {};
    };
    QX_TRY(real_at(2));
    // Columns 3 to 7 are the integer columns from cpu_count to disk_used, and 8 to 10 are the
    // three loads.
    for (int col = 3; col <= 7; ++col) QX_TRY(int_at(col));
    for (int col = 8; col <= 10; ++col) QX_TRY(real_at(col));
    QX_TRY(int_at(11));
    return row;
}

// ---- HostSource ----

HostSource::HostSource(HostSourceOptions options) : options_(std::move(options)), insert_(host_schema()) {}

SampleFuture HostSource::sample(const SampleContext& ctx) {
    // The lock is held through the whole refresh, so concurrent samples are serialized and the CPU
    // deltas of two calls never interleave.
    MutexLock lock(mu_);
    // Because creation happens here, the first sample's CPU usage spans only the moment between
    // construction and refresh within this call.
    if (!info_) info_ = std::make_unique<HostInfo>(options_.root, options_.disk_space);
    HostReadings readings = info_->refresh();
    // Uptime uses the injected clock, while the row's timestamp comes from `ctx.now_ms`.
    double now_secs = static_cast<double>(options_.clock->now_ms()) / 1000.0;
    auto row = host_row(ctx, readings, now_secs);
    // Failures come back inside a ready future rather than as a thrown exception.
    if (!row) return ready_future(Result<std::vector<Row>>(std::move(row).error()));
    std::vector<Row> rows;
    rows.push_back(std::move(*row));
    return ready_future(Result<std::vector<Row>>(std::move(rows)));
}

Result<int> HostSource::store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) {
    // Every host_metrics column is NOT NULL, and INSERT OR IGNORE would skip
    // a row with an empty cell without a word: refuse it instead.
    if (row.values.size() == host_schema().columns.size())
        for (size_t i = 0; i < row.values.size(); ++i)
            if (row.values[i].is_null())
                return make_error("host.{}: no value — every host_metrics column needs one",
                                  host_schema().columns[i].name);
    return insert_.run(conn, collector_id, row);
}

Result<std::optional<Row>> HostSource::latest_row(StoreConnection& conn, std::string_view collector_id) {
    // Results are mapped with map_host_row, whose indices depend on the order of
    // kHostQueryColumns.
    return query_latest(conn, "host_metrics", kHostQueryColumns, collector_id, map_host_row);
}

Result<std::vector<Row>> HostSource::rows_since(StoreConnection& conn, std::string_view collector_id,
                                                int64_t since_ms, uint32_t limit) {
    return query_since(conn, "host_metrics", kHostQueryColumns, collector_id, since_ms, limit, map_host_row);
}

Result<std::vector<MeanSeries>> HostSource::fleet_means_since(StoreConnection& conn, int64_t since_ms) {
    // Fleet means are computed over cpu_usage alone.
    return query_means_all(conn, "host_metrics", "cpu_usage", since_ms);
}

Result<std::vector<MeanSeries>> HostSource::fleet_means_for(StoreConnection& conn,
                                                            std::span<const std::string> collector_ids,
                                                            int64_t since_ms) {
    return query_means_for(conn, "host_metrics", "cpu_usage", collector_ids, since_ms);
}

}  // namespace qx
