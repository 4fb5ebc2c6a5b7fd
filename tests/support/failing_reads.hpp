// Reads of one file that fail as a failing card fails them: the store's
// system call (pread, through SQLite's own table of the calls it makes)
// answers -1 with EIO for the reads of that file that a test chooses, and
// reads as the system reads for every other one. SQLite and the bundled
// SQLCipher then take the failure as they would take the card's.
//
// Thread contract: one FailingReads at a time in a process, made and
// dropped on the test's thread; the reads it answers may come from any
// thread, and what it counts is atomic.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>

namespace qx::test {

class FailingReads {
public:
    // Fails the reads of `file` (its path as the system names it) whose
    // number, counted from the first read of it after fail_reads, falls in
    // [first, first + count); none before fail_reads is called.
    explicit FailingReads(const std::filesystem::path& file) {
        std::error_code ec;
        const auto canonical = std::filesystem::weakly_canonical(file, ec);
        target() = (ec ? file : canonical).string();
        vfs_ = sqlite3_vfs_find("unix");
        system_pread() = vfs_->xGetSystemCall(vfs_, "pread");
        vfs_->xSetSystemCall(vfs_, "pread", reinterpret_cast<sqlite3_syscall_ptr>(&failing_pread));
    }
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;
    ~FailingReads() {
        vfs_->xSetSystemCall(vfs_, "pread", nullptr);  // SQLite's own again
        state().first.store(UINT64_MAX);
    }

    void fail_reads(uint64_t first, uint64_t count) {
        state().seen.store(0);
        state().failed.store(0);
        state().count.store(count);
        state().first.store(first);
    }
    // How many reads were failed so far.
    uint64_t failed() const { return state().failed.load(); }

private:
    struct State {
        std::atomic<uint64_t> first{UINT64_MAX};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> seen{0};
        std::atomic<uint64_t> failed{0};
    };
    static State& state() {
        static State s;
        return s;
    }
    static std::string& target() {
        static std::string t;
        return t;
    }
    static sqlite3_syscall_ptr& system_pread() {
        static sqlite3_syscall_ptr p = nullptr;
        return p;
    }
    static bool reads_target(int fd) {
        char link[64];
        char at[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, at, sizeof at - 1);
        return n > 0 && std::string(at, static_cast<size_t>(n)) == target();
    }
    static ssize_t failing_pread(int fd, void* buf, size_t bytes, off_t offset) {
        State& s = state();
        if (s.first.load() != UINT64_MAX && reads_target(fd)) {
            const uint64_t n = ++s.seen;
            if (n >= s.first.load() && n < s.first.load() + s.count.load()) {
                ++s.failed;
                errno = EIO;
                return -1;
            }
        }
        using Pread = ssize_t (*)(int, void*, size_t, off_t);
        return reinterpret_cast<Pread>(system_pread())(fd, buf, bytes, offset);
    }

    sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace qx::test
