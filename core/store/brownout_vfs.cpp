#include "core/store/brownout_vfs.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <sys/stat.h>

#include "core/sync.hpp"

namespace qx {

namespace {

using Steady = std::chrono::steady_clock;

std::atomic<int64_t> patience_ms{kCommandPatience.count()};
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
// does, or the patience is spent.
template <typename Attempt>
int patiently(Call call, Attempt&& attempt) {
    int sys = 0;
    int rc = attempt(sys);
    if (rc == SQLITE_OK || !worth_waiting(rc, sys)) return rc;
    const auto bound = std::chrono::milliseconds(patience_ms.load());
    const auto start = Steady::now();
    std::chrono::milliseconds pause = kFirstIoPause;
    for (;;) {
        note_failure(call);
        if (Steady::now() - start + pause > bound) {
            note_lasting();
            // A read the system failed is an I/O error: SQLite would take
            // SQLITE_IOERR_CORRUPTFS for a damaged page.
            return rc == SQLITE_IOERR_CORRUPTFS ? SQLITE_IOERR_READ : rc;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestIoPause);
        sys = 0;
        rc = attempt(sys);
        if (rc == SQLITE_OK || !worth_waiting(rc, sys)) return rc;
    }
}

sqlite3_vfs* system_vfs = nullptr;

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the system VFS's file, right after this one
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

int x_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }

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

int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
    return file_call(f, Call::Other,
                     [&](sqlite3_file* r) { return r->pMethods->xShmMap(r, page, page_size, extend, out); });
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return file_call(f, Call::Other, [&](sqlite3_file* r) { return r->pMethods->xShmLock(r, offset, n, flags); });
}

void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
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

void set_io_patience(IoPatience patience, std::chrono::milliseconds steady_after) {
    patience_ms.store(std::max<int64_t>(0, patience.count()));
    steady_ns_after.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_after).count());
    MutexLock lock(counts.mu);
    counts.run = IoFailures();
    counts.last_failure_ns.store(0);
}

IoPatience io_patience() { return IoPatience(patience_ms.load()); }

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
