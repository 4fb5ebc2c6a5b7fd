#include "core/store/brownout_vfs.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "core/sync.hpp"

namespace qx {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<int64_t> patience_ms{kCommandPatience.count()};
// The stop that ends this thread's waits (IoWaitStop); none by default.
thread_local std::stop_token io_wait_stop;
std::atomic<int64_t> steady_ns_after{std::chrono::duration_cast<std::chrono::nanoseconds>(kCardSteady).count()};

// The counts of the current run of failures.
struct Counts {
    Mutex mu;
    IoFailures run QX_GUARDED_BY(mu);
    std::atomic<int64_t> last_failure_ns{0};  // steady; 0 when none yet
    std::atomic<uint64_t> total{0};
} counts;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class Call { Read, Other };

void note_failure(Call call) {
    const int64_t now = steady_ns();
    ++counts.total;
    MutexLock lock(counts.mu);
    const int64_t last = counts.last_failure_ns.load();
    if (last == 0 || now - last >= steady_ns_after.load()) {
        counts.run = IoFailures();
        counts.run.since_ms = wall_ms();
    }
    ++counts.run.failed;
    if (call == Call::Read) ++counts.run.reads_failed;
    counts.run.last_ms = wall_ms();
    counts.last_failure_ns.store(now);
}

void note_lasting() {
    MutexLock lock(counts.mu);
    ++counts.run.lasting;
}

// What a card browning out fails a call with: it may answer again.
bool card_errno(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == ETIMEDOUT; }

// Whether `rc`, with the system's error `sys`, is a failure of the card
// worth waiting out: an I/O error or a file that did not open, for a
// card's errno. A short read (the file's end), a full disk or a read-only
// file system say what they are.
bool worth_waiting(int rc, int sys) {
    const int primary = rc & 0xff;
    if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
    if (rc == SQLITE_IOERR_SHORT_READ || rc == SQLITE_IOERR_NOMEM) return false;
    return card_errno(sys);
}

// Runs `attempt` (which returns SQLite's code and leaves the system's
// error in its argument) until it succeeds, fails otherwise than a card
// does, or the patience is spent or the thread's stop requested.
template <typename Attempt>
int patiently(Call call, Attempt&& attempt) {
    int sys = 0;
    int rc = attempt(sys);
    if (rc == SQLITE_OK || !worth_waiting(rc, sys)) return rc;
    const auto bound = std::chrono::milliseconds(patience_ms.load());
    const std::stop_token stop = io_wait_stop;
    const auto start = Steady::now();
    std::chrono::milliseconds pause = kFirstIoPause;
    for (;;) {
        note_failure(call);
        if (stop.stop_requested() || Steady::now() - start + pause > bound) {
            note_lasting();
            // A read the system failed is an I/O error: SQLite would take
            // SQLITE_IOERR_CORRUPTFS for a damaged page.
            return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
        }
        (void)sleep_for(stop, pause);
        pause = std::min(pause * 2, kLongestIoPause);
        sys = 0;
        rc = attempt(sys);
        if (rc == SQLITE_OK || !worth_waiting(rc, sys)) return rc;
    }
}

sqlite3_vfs* system_vfs = nullptr;

// The index of a store's write-ahead log ("-shm"), as the connections of
// this process share it. SQLite maps the index's file into memory and
// trusts what it reads there. The kernel writes the mapped pages to the
// card in the background; when the card fails such a write, the kernel
// keeps the page in memory marked as written, and may drop it later (to
// reclaim memory, or as it refreshes a file another side may change): read
// again, it is the index as the card last held it, older but whole, and
// SQLite appends the next commit over the frames committed since. So the
// index SQLite reads and writes here is a copy in this process's memory,
// which the card cannot take back, and the file is a copy of it for the
// other processes reading the store (a command beside the daemon, through
// an index it may only read): written before each exclusive lock on the
// index is let go, so that what a lock guards is in the file before another
// process may take it.
//
// A process that does not keep it (keep_log_index_in_memory) uses the file
// as SQLite maps it, and so do all its connections to the store until the
// last lets the index go: the choice is made once for each index.
class LogIndex {
public:
    explicit LogIndex(bool in_memory) : in_memory_(in_memory) {}

    // The copy of region `region` (of `size` bytes), made from `mapped`,
    // the file's mapping of it, the first time; `mapped` itself for an
    // index not kept in memory.
    void volatile* region(int region, int size, void volatile* mapped) {
        if (!in_memory_) return mapped;
        MutexLock lock(mu_);
        const auto at = static_cast<size_t>(region);
        if (regions_.size() <= at) {
            regions_.resize(at + 1);
            mapped_.resize(at + 1);
        }
        if (!regions_[at]) {
            regions_[at] = std::make_unique<char[]>(static_cast<size_t>(size));
            std::memcpy(regions_[at].get(), const_cast<const char*>(static_cast<const volatile char*>(mapped)),
                        static_cast<size_t>(size));
            mapped_[at] = {static_cast<volatile char*>(mapped), static_cast<size_t>(size)};
        }
        return regions_[at].get();
    }

    // Writes the copy to the file: the regions after the first, then the
    // first, its header last and in the order SQLite writes it (its second
    // copy, then its first), so that a reader of the file never finds a
    // header that names frames the rest does not hold yet.
    void write_out() {
        if (!in_memory_) return;
        MutexLock lock(mu_);
        for (size_t at = regions_.size(); at-- > 1;)
            if (regions_[at]) copy_changed(mapped_[at].to, regions_[at].get(), 0, mapped_[at].size);
        if (regions_.empty() || !regions_[0]) return;
        const Mapped& first = mapped_[0];
        copy_changed(first.to, regions_[0].get(), kHeaderBytes, first.size);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        copy_changed(first.to, regions_[0].get(), kHeaderBytes / 2, kHeaderBytes);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        copy_changed(first.to, regions_[0].get(), 0, kHeaderBytes / 2);
    }

    int users = 0;  // connections that map it (under log_indexes.mu)

private:
    // SQLite's header of the index: two copies of 48 bytes.
    static constexpr size_t kHeaderBytes = 96;
    static constexpr size_t kChunk = 4096;

    struct Mapped {
        volatile char* to = nullptr;
        size_t size = 0;
    };

    // The bytes of [begin, end) that differ, a page at a time, so that a
    // page of the file that holds what the copy holds is left as it is; word
    // by word, as SQLite reads and writes the index (every bound here is a
    // multiple of 8). Other connections of this process may write the copy
    // meanwhile, each under a lock of the index it lets go of after its own
    // copy out: what is read mid-write here is written again then.
    __attribute__((no_sanitize("thread"))) static void copy_changed(volatile char* to, const char* from,
                                                                    size_t begin, size_t end) {
        auto* words_to = reinterpret_cast<volatile uint64_t*>(to);
        const auto* words_from = reinterpret_cast<const volatile uint64_t*>(from);
        constexpr size_t kPageWords = kChunk / 8;
        for (size_t at = begin / 8, stop = 0; at < end / 8; at = stop) {
            stop = std::min((at / kPageWords + 1) * kPageWords, end / 8);
            bool same = true;
            for (size_t i = at; i < stop && same; ++i) same = words_to[i] == words_from[i];
            if (same) continue;
            for (size_t i = at; i < stop; ++i) words_to[i] = words_from[i];
        }
    }

    const bool in_memory_;
    Mutex mu_;
    std::vector<std::unique_ptr<char[]>> regions_ QX_GUARDED_BY(mu_);
    std::vector<Mapped> mapped_ QX_GUARDED_BY(mu_);
};

// The indexes this process keeps, by the address of the file's mapping of
// the first region, which SQLite keeps for every connection to the store
// until the last of them lets the index go.
struct LogIndexes {
    Mutex mu;
    std::map<const volatile void*, std::unique_ptr<LogIndex>> by_mapping QX_GUARDED_BY(mu);
} log_indexes;

std::atomic<bool> log_index_in_memory{false};

LogIndex* join_log_index(const volatile void* first_region) {
    MutexLock lock(log_indexes.mu);
    auto& index = log_indexes.by_mapping[first_region];
    if (!index) index = std::make_unique<LogIndex>(log_index_in_memory.load());
    ++index->users;
    return index.get();
}

void leave_log_index(LogIndex* index) {
    MutexLock lock(log_indexes.mu);
    if (--index->users > 0) return;
    std::erase_if(log_indexes.by_mapping, [&](const auto& entry) { return entry.second.get() == index; });
}

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the system VFS's file, right after this one
    LogIndex* index;     // the log's index this connection maps, once it does (null for one read only)
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// The system's error a failed call of `f` left.
int last_errno(sqlite3_file* f, int fallback) {
    if (card_errno(fallback)) return fallback;
    int e = 0;
    if (f->pMethods != nullptr && f->pMethods->xFileControl(f, SQLITE_FCNTL_LAST_ERRNO, &e) == SQLITE_OK) return e;
    return fallback;
}

// One method of the file, tried patiently.
template <typename Fn>
int file_call(sqlite3_file* f, Call call, Fn&& fn) {
    sqlite3_file* real = real_of(f);
    return patiently(call, [&](int& sys) {
        errno = 0;
        const int rc = fn(real);
        sys = rc == SQLITE_OK ? 0 : last_errno(real, errno);
        return rc;
    });
}

// Lets the log's index go, when this connection mapped one.
void leave_index_of(sqlite3_file* f) {
    auto* file = reinterpret_cast<File*>(f);
    if (file->index == nullptr) return;
    leave_log_index(file->index);
    file->index = nullptr;
}

int x_close(sqlite3_file* f) {
    leave_index_of(f);
    return real_of(f)->pMethods->xClose(real_of(f));
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    return file_call(f, Call::Read, [&](sqlite3_file* r) { return r->pMethods->xRead(r, buf, amount, offset); });
}

int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xWrite(r, buf, amount, offset); });
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xTruncate(r, size); });
}

// A sync is never tried again: the system reports a failed writeback once
// and may have marked the pages it could not write clean, so a sync that
// succeeds after it proves nothing was written. SQLite hears of it at once
// (SQLITE_IOERR_FSYNC): the commit or checkpoint fails, and the log keeps
// its frames until one succeeds.
int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* real = real_of(f);
    errno = 0;
    const int rc = real->pMethods->xSync(real, flags);
    if (rc != SQLITE_OK && card_errno(last_errno(real, errno))) {
        note_failure(Call::Other);
        note_lasting();
    }
    return rc;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xFileSize(r, size); });
}

int x_lock(sqlite3_file* f, int level) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xLock(r, level); });
}

int x_unlock(sqlite3_file* f, int level) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xUnlock(r, level); });
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xCheckReservedLock(r, out); });
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }

int x_device_characteristics(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}

int real_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return file_call(f, Call::Other,
                     [&](sqlite3_file* r) { return r->pMethods->xShmMap(r, region, size, extend, out); });
}

// SQLite is handed this process's copy of the log's index (LogIndex). An
// index the system maps for reading only (SQLITE_READONLY: another process
// keeps it) is read as the system maps it.
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    void volatile* mapped = nullptr;
    int rc = real_shm_map(f, region, size, extend, &mapped);
    *out = mapped;
    if (rc != SQLITE_OK || mapped == nullptr) return rc;
    auto* file = reinterpret_cast<File*>(f);
    if (file->index == nullptr) {
        void volatile* first = mapped;
        if (region != 0) rc = real_shm_map(f, 0, size, 0, &first);
        if (rc != SQLITE_OK || first == nullptr) {
            *out = nullptr;
            return rc != SQLITE_OK ? rc : SQLITE_IOERR_SHMMAP;
        }
        file->index = join_log_index(first);
    }
    *out = file->index->region(region, size, mapped);
    return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    // What the exclusive lock guarded goes to the file while it is held.
    auto* file = reinterpret_cast<File*>(f);
    if (file->index != nullptr && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) file->index->write_out();
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xShmLock(r, offset, n, flags); });
}

void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    leave_index_of(f);
    return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// The methods for a file whose system methods are of `version`.
const sqlite3_io_methods* methods_of(int version) {
    static const sqlite3_io_methods v3 = {3,
                                          x_close,
                                          x_read,
                                          x_write,
                                          x_truncate,
                                          x_sync,
                                          x_file_size,
                                          x_lock,
                                          x_unlock,
                                          x_check_reserved_lock,
                                          x_file_control,
                                          x_sector_size,
                                          x_device_characteristics,
                                          x_shm_map,
                                          x_shm_lock,
                                          x_shm_barrier,
                                          x_shm_unmap,
                                          x_fetch,
                                          x_unfetch};
    static const sqlite3_io_methods v2 = [] {
        sqlite3_io_methods m = v3;
        m.iVersion = 2;
        m.xFetch = nullptr;
        m.xUnfetch = nullptr;
        return m;
    }();
    static const sqlite3_io_methods v1 = [] {
        sqlite3_io_methods m = v2;
        m.iVersion = 1;
        m.xShmMap = nullptr;
        m.xShmLock = nullptr;
        m.xShmBarrier = nullptr;
        m.xShmUnmap = nullptr;
        return m;
    }();
    return version >= 3 ? &v3 : version == 2 ? &v2 : &v1;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->index = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = patiently(Call::Other, [&](int& sys) {
        std::memset(file->real, 0, static_cast<size_t>(system_vfs->szOsFile));
        errno = 0;
        const int opened = system_vfs->xOpen(system_vfs, name, file->real, flags, out_flags);
        sys = errno;
        // A file the system opened halfway is closed before it is tried again.
        if (opened != SQLITE_OK && worth_waiting(opened, sys) && file->real->pMethods != nullptr) {
            file->real->pMethods->xClose(file->real);
            file->real->pMethods = nullptr;
        }
        return opened;
    });
    if (file->real->pMethods != nullptr) file->base.pMethods = methods_of(file->real->pMethods->iVersion);
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return patiently(Call::Other, [&](int& sys) {
        errno = 0;
        const int rc = system_vfs->xDelete(system_vfs, name, sync_dir);
        sys = errno;
        return rc;
    });
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return patiently(Call::Other, [&](int& sys) {
        errno = 0;
        int rc = system_vfs->xAccess(system_vfs, name, flags, out);
        sys = errno;
        // The system's answer "no such file" to a name it could not look
        // up (a log taken for missing) is a failure of the card.
        struct stat st {};
        if (rc == SQLITE_OK && *out == 0 && ::stat(name, &st) != 0 && card_errno(errno)) {
            sys = errno;
            rc = SQLITE_IOERR_ACCESS;
        }
        return rc;
    });
}

int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return patiently(Call::Other, [&](int& sys) {
        errno = 0;
        const int rc = system_vfs->xFullPathname(system_vfs, name, size, out);
        sys = errno;
        return rc;
    });
}

void* x_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { system_vfs->xDlError(system_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return system_vfs->xDlSym(system_vfs, lib, sym); }
void x_dl_close(sqlite3_vfs*, void* lib) { system_vfs->xDlClose(system_vfs, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return system_vfs->xRandomness(system_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return system_vfs->xSleep(system_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return system_vfs->xGetLastError(system_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return system_vfs->xCurrentTimeInt64(system_vfs, out);
}
int x_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return system_vfs->xSetSystemCall(system_vfs, name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs*, const char* name) {
    return system_vfs->xGetSystemCall(system_vfs, name);
}
const char* x_next_system_call(sqlite3_vfs*, const char* name) {
    return system_vfs->xNextSystemCall(system_vfs, name);
}

}  // namespace

const char* brownout_vfs() {
    static const char* const name = [] {
        static sqlite3_vfs vfs{};
        system_vfs = sqlite3_vfs_find(nullptr);
        vfs.iVersion = 3;
        // The system's file follows ours, aligned as SQLite aligns its own.
        vfs.szOsFile = static_cast<int>((sizeof(File) + 7) / 8 * 8) + system_vfs->szOsFile;
        vfs.mxPathname = system_vfs->mxPathname;
        vfs.zName = "qx-brownout";
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xDlOpen = x_dl_open;
        vfs.xDlError = x_dl_error;
        vfs.xDlSym = x_dl_sym;
        vfs.xDlClose = x_dl_close;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = x_get_last_error;
        vfs.xCurrentTimeInt64 = x_current_time_int64;
        vfs.xSetSystemCall = x_set_system_call;
        vfs.xGetSystemCall = x_get_system_call;
        vfs.xNextSystemCall = x_next_system_call;
        sqlite3_vfs_register(&vfs, 0);
        return vfs.zName;
    }();
    return name;
}

void keep_log_index_in_memory(bool keep) { log_index_in_memory.store(keep); }

void set_io_patience(IoPatience patience, std::chrono::milliseconds steady_after) {
    patience_ms.store(std::max<int64_t>(0, patience.count()));
    steady_ns_after.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_after).count());
    MutexLock lock(counts.mu);
    counts.run = IoFailures();
    counts.last_failure_ns.store(0);
}

IoPatience io_patience() { return IoPatience(patience_ms.load()); }

IoWaitStop::IoWaitStop(std::stop_token stop) : previous_(std::exchange(io_wait_stop, std::move(stop))) {}

IoWaitStop::~IoWaitStop() { io_wait_stop = std::move(previous_); }

IoFailures io_failures() {
    MutexLock lock(counts.mu);
    return counts.run;
}

uint64_t io_failure_count() { return counts.total.load(); }

std::optional<Steady::duration> card_answering_for() {
    const int64_t last = counts.last_failure_ns.load();
    if (last == 0) return std::nullopt;
    return std::chrono::nanoseconds(steady_ns() - last);
}

bool card_steady() {
    const auto quiet = card_answering_for();
    return !quiet || *quiet >= std::chrono::nanoseconds(steady_ns_after.load());
}

}  // namespace qx
