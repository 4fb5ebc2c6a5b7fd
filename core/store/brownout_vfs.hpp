// The store's file access beneath SQLite: a VFS over the system's own
// (SQLite's default, "unix") that waits out a card failing for a while. A
// read, write, truncation, size, lock, shared-memory map or open that the
// system fails as a card browning out fails it (EIO, ENXIO, ENODEV,
// ETIMEDOUT) is tried again, with pauses growing from kFirstIoPause to
// kLongestIoPause, for as long as the patience set allows (kDaemonPatience
// in the daemon, kCommandPatience in a one-shot command); only a failure
// that outlasts it reaches SQLite, and as an I/O error: a read the system
// failed is "disk I/O error" (SQLITE_IOERR_READ), never the damage SQLite
// would make of it (SQLITE_IOERR_CORRUPTFS, "database disk image is
// malformed"). A sync is the exception: one that failed may have lost the
// writes before it, which no sync after it brings back, so it reaches
// SQLite at once (SQLITE_IOERR_FSYNC) and the commit or checkpoint that
// asked for it fails, its frames left in the log for the next checkpoint.
// What failed is counted (io_failures): how many calls, since when, and
// when the card last failed one, so that damage is judged only once the
// card has answered for a while (card_answering_for).
//
// In the daemon (keep_log_index_in_memory), the index of the write-ahead
// log ("-shm"), which SQLite maps into memory, is kept in the process's
// memory, shared by its connections to the store, so that the card cannot
// take back a page of it: the kernel keeps a mapped page whose write the
// card failed as if written, and may drop it later, and the older index
// read again would have the next commit written over the rows committed
// since. The file is a copy of it for other processes, which read it only
// (a command beside the daemon, through an index it may only read): written
// before each exclusive lock on the index is let go. No other process may
// write the store or its index meanwhile (the data directory's lock keeps a
// second daemon out, and the commands read only).
//
// Every connection the store opens names it (kBrownoutVfs); the first use
// registers it, over the default VFS as it stands then.
//
// A thread whose stop must not wait for the card (the collect loop's store
// writer) names its stop token (IoWaitStop): once it is stopped, a call of
// that thread gives up waiting at once, its failure reaching SQLite as when
// the patience is spent.
//
// Thread contract: safe from any thread. A call that waits holds SQLite's
// locks of its connection meanwhile, as a slow card would; the patience is
// one setting for the process, set at start before the store is opened. A
// stop token named by IoWaitStop is the calling thread's own.
// The log's indexes are behind a lock of their own, each index behind one
// of its own; SQLite orders its connections' use of an index by its locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace qx {

// How long a failing call is tried again before SQLite hears of it.
using IoPatience = std::chrono::milliseconds;
inline constexpr IoPatience kDaemonPatience{std::chrono::seconds(30)};
inline constexpr IoPatience kCommandPatience{std::chrono::seconds(3)};
inline constexpr std::chrono::milliseconds kFirstIoPause{10};
inline constexpr std::chrono::milliseconds kLongestIoPause{1000};
// How long the card answers before a failure begins a new run, and before
// damage found on it may be believed.
inline constexpr std::chrono::seconds kCardSteady{10};

// The name to open a store's connection with (sqlite3_open_v2's zVfs),
// registered on first use.
const char* brownout_vfs();

// Whether the log's index of a store this process opens from now on is
// kept in its memory (off until set): the daemon's setting, made at start
// before the store is opened. An index open already keeps its place.
void keep_log_index_in_memory(bool keep);

// The patience of every later call (kCommandPatience until it is set),
// and how long the card answers before a failure begins a new run and
// damage found on it may be believed (kCardSteady unless given). Setting
// them begins the counts anew (io_failures, card_answering_for; not
// io_failure_count).
void set_io_patience(IoPatience patience, std::chrono::milliseconds steady_after = kCardSteady);
IoPatience io_patience();

// For its scope, the calling thread's calls wait for a failing card only
// until `stop` is requested (at once when it is already); the token named
// before it is the thread's again after it.
class IoWaitStop {
public:
    explicit IoWaitStop(std::stop_token stop);
    ~IoWaitStop();
    IoWaitStop(const IoWaitStop&) = delete;
    IoWaitStop& operator=(const IoWaitStop&) = delete;

private:
    std::stop_token previous_;
};

// What the card failed in this process. A run of failures begins at the
// first failure after the card answered every call for the steady time; the
// counts are of the current run (all zero before any failure).
struct IoFailures {
    uint64_t failed = 0;        // calls the system failed, each try counted
    uint64_t reads_failed = 0;  // of which reads
    uint64_t lasting = 0;       // calls that outlasted the patience and reached SQLite
    int64_t since_ms = 0;       // wall-clock time of the run's first failure, 0 when none
    int64_t last_ms = 0;        // and of its last
};
IoFailures io_failures();

// How many calls the system failed in this process, every run counted: a
// check of the store's pages believes what it found only when this did not
// change while it read.
uint64_t io_failure_count();

// How long the card has answered every call since it last failed one;
// nothing when it never failed one in this process.
std::optional<std::chrono::steady_clock::duration> card_answering_for();

// Whether the card has answered every call for the steady time set
// (set_io_patience) at least, or never failed one.
bool card_steady();

}  // namespace qx
