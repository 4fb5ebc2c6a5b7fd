// A file system for tests that fails as a failing card does: a FUSE
// pass-through (libfuse3) of a real folder, mounted over another, whose
// reads, writes, syncs, renames or every operation answer EIO (or another
// error the test names) for a window the test chooses and then work again,
// counting what they failed. Files are read and written past the kernel's
// page cache (direct I/O), so each read reaches it; the -shm index SQLite
// maps into memory is the one file served through the cache, as mapping
// needs. Each file shows its backing file's inode number, as the card's
// own file system would.
//
// Asked to (lose_failed_syncs), it keeps apart what the writes since a
// file's last sync replaced, as a card's cache holds writes until a sync
// makes them last: a sync that fails loses them, as the kernel marks the
// pages whose writeback failed clean and a later sync succeeds without
// them. They read as written until the cache is dropped (drop_cache).
//
// Mounting needs /dev/fuse and the right to mount (root); FaultFs::start
// says why it cannot mount where it cannot, for the test to skip with. A
// build without libfuse3 builds this too, and start says so.
//
// Thread contract: made, started and dropped on the test's thread; it
// serves the mount on a thread of its own (any process may use the
// mount). fail, heal and failed may be called from any thread: the window
// and the counts are atomic; so may lose_failed_syncs and drop_cache, under
// the cache's lock.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace qx::test {

// What a window fails: each a bit, All every operation (looking up names,
// opening, listing, locking and the space left included).
enum class Fault : uint32_t {
    None = 0,
    Read = 1,
    Write = 2,  // writes, truncation, making and removing files
    Sync = 4,
    Rename = 8,
    All = 0xffff,
};

// The store's patience with a failing card (core/store/brownout_vfs.hpp)
// for a test's length, its counts begun anew, and the command's again
// after it, so that no test finds another's failures.
class StorePatience {
public:
    explicit StorePatience(std::chrono::milliseconds patience,
                           std::chrono::milliseconds steady_after = std::chrono::seconds(10));
    ~StorePatience();
    StorePatience(const StorePatience&) = delete;
    StorePatience& operator=(const StorePatience&) = delete;
};

class FaultFs {
public:
    // The files live in `backing` (a folder that exists) and are seen at
    // `mount_point` (an empty folder that exists) once started.
    FaultFs(std::filesystem::path backing, std::filesystem::path mount_point);
    ~FaultFs();  // unmounts, and waits for the serving thread
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    // Mounts and starts serving: nothing when it did, else why not (no
    // /dev/fuse, not allowed to mount, built without libfuse3).
    std::optional<std::string> start();

    // Fails the operations of `what` from now for `window` (of files whose
    // name ends with `name_suffix` when one is given), answering `error`
    // (ENOENT: a name listed is gone by the time it is looked at), then
    // serves them again; a window set replaces the one before.
    void fail(Fault what, std::chrono::milliseconds window, std::string name_suffix = {}, int error = EIO);
    // Ends the window now.
    void heal();
    // Whether a window is still failing.
    bool failing() const;
    // How many operations the windows failed so far, of one kind (All: of
    // any kind).
    uint64_t failed(Fault what = Fault::All) const;

    // From now on, a sync that fails loses the writes of its file since
    // the one before that succeeded: a later sync does not make them last.
    void lose_failed_syncs();
    // The cache dropped, as a restart or the kernel reclaiming the pages
    // drops it: what failed syncs lost reads as the card held it before,
    // and the pages the kernel keeps of the files it caches (the -shm
    // index, which SQLite maps) are read from the card again, even where
    // mapped. The kernel marks a page whose write to the card failed as
    // written, so what it held then is gone.
    void drop_cache();

    const std::filesystem::path& backing() const { return backing_; }
    const std::filesystem::path& mount_point() const { return mount_point_; }

    // For the file system's callbacks: whether the operation of kind
    // `what` on `path` (as the mount names it) fails now, counted if so.
    bool fails_now(Fault what, const char* path);
    // The error those operations answer.
    int failure() const { return error_.load(); }
    // And for writes, truncations and syncs of the open file `fd`, when
    // failed syncs lose writes.
    void writing(const char* path, int fd, int64_t offset, uint64_t size);
    void truncated(const char* path, int64_t size);
    void synced(const char* path, bool ok);

private:
    std::filesystem::path backing_;
    std::filesystem::path mount_point_;
    std::atomic<uint32_t> what_{0};
    std::atomic<int64_t> until_ns_{0};  // steady clock
    std::atomic<int> error_{EIO};
    mutable std::mutex suffix_mu_;
    std::string suffix_;
    std::atomic<uint64_t> failed_read_{0}, failed_write_{0}, failed_sync_{0}, failed_rename_{0}, failed_other_{0};
    // What the card holds under each page (kCachePage bytes) written since
    // its file's last sync, by file as the mount names it; lost when a
    // sync failed since.
    struct Unsynced {
        std::vector<char> held;
        bool lost = false;
    };
    static constexpr int64_t kCachePage = 4096;
    std::mutex cache_mu_;
    bool lose_failed_syncs_ = false;
    std::map<std::string, std::map<int64_t, Unsynced>> unsynced_;
    void drop_held_writes();
    void drop_kernel_cache();
    ::fuse* fuse_ = nullptr;
    bool mounted_ = false;
    std::jthread serving_;
};

// A card for a store: a FaultFs of `dir`/card seen at `dir`/mnt (both made)
// into `fs`, started. Nothing when it did, else why not, for the test to
// skip with.
std::optional<std::string> start_card(const std::filesystem::path& dir, std::unique_ptr<FaultFs>& fs);

}  // namespace qx::test
