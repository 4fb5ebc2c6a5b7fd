/*
 * Starts a program with posix_spawnp, with standard input from /dev/null and standard output and
 * error fed into close-on-exec pipes. It then polls both pipes until each reaches end-of-file and
 * the child is reaped. On the deadline, the output cap, a stop request, or a poll or read error,
 * it kills and reaps the child instead. Fd and SpawnSetup release descriptors and spawn objects on
 * every early return, and Child kills and reaps in its destructor, so no child outlives the Child
 * object. Child's mutex orders a stop callback's group kill, which runs on another thread, against
 * the reaping. run_command wraps run_program, turning an unsuccessful exit into an error and
 * decoding standard output.
 */
#include "source/network/command.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/sync.hpp"
#include "core/text.hpp"

// Passed to posix_spawnp so the child gets the calling process's environment.
extern char** environ;

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted so each descriptor is
// closed once, and reset leaves -1 behind, so a second reset or the destructor closes nothing
// twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Writes a descriptor straight into the owned slot; anything already held is overwritten
    // without being closed, so it is used only on an empty Fd.
    int* out() { return &fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Milliseconds as seconds in fmt's shortest form: 5000 gives "5" and 1500 gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// A child that has been started and not yet reaped.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // A descriptor that becomes readable when the child exits, so the
        // wait needs neither SIGCHLD nor polling. Old kernels lack it; then
        // the wait checks the child at a short interval.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) *pidfd_.out() = static_cast<int>(fd);
    }
    // Backstop for any exit from run_program that left the child unreaped.
    ~Child() {
        if (!reaped_) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pidfd() const { return pidfd_.get(); }

    // Reaps the child when it has exited; true once it has.
    bool try_reap() {
        if (reaped_) return true;
        int status = 0;
        pid_t r;
        // With WNOHANG, a result of 0 means the child is still running, and reaped_ stays false;
        // an interrupted call is retried.
        do r = ::waitpid(pid_, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_) record(status);
        else if (r < 0) mark_reaped();  // not ours to wait for any more
        return reaped_;
    }

    // Kills the child's process group (what it started too) while the
    // child has not been reaped (its group id cannot have been reused).
    // Safe from another thread.
    void kill_group() {
        MutexLock lock(mu_);
        // A negative pid addresses a process group. The group id equals the pid because
        // run_program spawns the child with setpgroup 0.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }

    // Kills the child's process group and reaps it.
    void kill_and_reap() {
        kill_group();
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, 0);
        while (r < 0 && errno == EINTR);
        if (r == pid_) record(status);
        else mark_reaped();
    }

    bool reaped() const { return reaped_; }
    const CommandStatus& status() const { return status_; }

private:
    // A signalled child records the signal and code -1; SIGKILL gives signal 9, which text()
    // renders as "signal: 9". A normal exit records only the exit code.
    void record(int status) {
        MutexLock lock(mu_);
        reaped_ = true;
        if (WIFSIGNALED(status)) {
            status_.signal = WTERMSIG(status);
            status_.code = -1;
        } else if (WIFEXITED(status)) {
            status_.code = WEXITSTATUS(status);
        }
    }

    // Leaves status_ at code 0 and signal 0.
    void mark_reaped() {
        MutexLock lock(mu_);
        reaped_ = true;
    }

    pid_t pid_;
    Fd pidfd_;
    Mutex mu_;  // orders a stop request's kill against the reaping
    // Written under mu_ by the owning thread alone, which reads it without
    // the lock; so not QX_GUARDED_BY, which would ask the lock of its reads.
    bool reaped_ = false;
    CommandStatus status_;
};

}  // namespace

std::string CommandStatus::text() const {
    return signal != 0 ? fmt::format("signal: {}", signal) : fmt::format("exit status: {}", code);
}

std::string command_line_text(std::string_view program, std::span<const std::string> args) {
    // For program "ip" and args {"-j", "route"}, this gives "`ip -j route`". With no args, a space
    // still follows the program name.
    return fmt::format("`{} {}`", program, fmt::join(args, " "));
}

Result<CommandOutput> run_program(std::string_view program, std::span<const std::string> args,
                                  const CommandLimits& limits) {
    // One deadline, fixed before spawning, bounds the spawn, the reading and the reaping together.
    const auto deadline = Clock::now() + limits.time_limit;
    // Takes either errno or posix_spawnp's returned error number, since posix_spawnp reports
    // failure through its return value rather than errno.
    auto unavailable = [&](int err) {
        return Error(Error::from_errno(err).message(), ErrorKind::Unavailable, err)
            .context(fmt::format("spawning {}", command_line_text(program, args)));
    };

    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.get() < 0) return unavailable(errno);
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of any other program started meanwhile. The dup2 file
    // actions give the child non-close-on-exec copies at 0, 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return unavailable(errno);
    // Wrapped at once so a later failure, such as the second pipe2, closes them.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return unavailable(errno);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        posix_spawn_file_actions_adddup2(&setup.actions, devnull.get(), 0);
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&setup.attr, &all);
        posix_spawnattr_setsigmask(&setup.attr, &none);
        // Process group 0 makes the child lead a new group whose id is its pid, which kill_group
        // relies on.
        posix_spawnattr_setpgroup(&setup.attr, 0);
        posix_spawnattr_setflags(&setup.attr,
                                 POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        // posix_spawnp needs mutable char* entries, so the program and args are copied into
        // strings that outlive the call. argv[0] is the program name and the array ends with
        // nullptr, hence the reserve of size + 2.
        std::string name(program);
        std::vector<std::string> owned(args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(owned.size() + 2);
        argv.push_back(name.data());
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
        // pid is not valid on failure, so this returns before a Child is constructed.
        if (rc != 0) return unavailable(rc);
    }
    Child child(pid);
    // If a stop is already requested, the callback runs at once on this thread. on_stop is
    // declared after child, so it is destroyed first, and the callback is unregistered before the
    // Child it uses goes away.
    std::stop_callback on_stop(limits.stop, [&child] { child.kill_group(); });
    // The parent must drop its write ends, or the pipes would never reach end-of-file and the loop
    // would run to the deadline.
    out_write.reset();
    err_write.reset();
    devnull.reset();

    CommandOutput result;
    // Index 0 is standard output and 1 is standard error; owner value 2 marks the pidfd entry.
    Fd* streams[2] = {&out_read, &err_read};
    std::string* buffers[2] = {&result.out, &result.err};
    char buf[16384];
    // A descendant that keeps a pipe open holds the loop open after the child itself is reaped,
    // until it closes the pipe or the deadline kills the group.
    while (out_read.get() >= 0 || err_read.get() >= 0 || !child.reaped()) {
        auto now = Clock::now();
        if (now >= deadline) {
            child.kill_and_reap();
            return Error(fmt::format("{} timed out after {} s", command_line_text(program, args),
                                     seconds_text(limits.time_limit)),
                         ErrorKind::Timeout);
        }
        pollfd fds[3];
        int owner[3];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (streams[i]->get() >= 0) {
                fds[n] = {streams[i]->get(), POLLIN, 0};
                owner[n++] = i;
            }
        bool watch_child = !child.reaped() && child.pidfd() >= 0;
        if (watch_child) {
            fds[n] = {child.pidfd(), POLLIN, 0};
            owner[n++] = 2;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Without a pidfd an exited child is noticed within 20 ms.
        int timeout = static_cast<int>(std::min<long long>(left, !child.reaped() && !watch_child ? 20 : left));
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            child.kill_and_reap();
            return Error::from_errno(e).context(fmt::format("waiting for {}", command_line_text(program, args)));
        }
        // Reaping is attempted after every wake, whether from data, the pidfd or a timeout. The
        // pidfd entry is never read, only used to wake the poll.
        if (!child.reaped()) child.try_reap();
        for (nfds_t k = 0; k < n; ++k) {
            // revents also carries POLLHUP or POLLERR, which make the read below return 0 or an
            // error.
            if (owner[k] == 2 || fds[k].revents == 0) continue;
            Fd& fd = *streams[owner[k]];
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                int e = errno;
                child.kill_and_reap();
                return Error::from_errno(e).context(
                    fmt::format("reading the output of {}", command_line_text(program, args)));
            }
            // End-of-file closes the stream, which drops it from the next poll set.
            if (r == 0) {
                fd.reset();
                continue;
            }
            std::string& into = *buffers[owner[k]];
            // The cap is per stream and is checked before appending. With max_output 1048576,
            // 1040000 bytes held and r = 16384, the total of 1056384 exceeds the cap, so the child
            // is killed.
            if (into.size() + static_cast<size_t>(r) > limits.max_output) {
                child.kill_and_reap();
                return make_error("{} wrote more than {} bytes to standard {}", command_line_text(program, args),
                                  limits.max_output, owner[k] == 0 ? "output" : "error");
            }
            into.append(buf, static_cast<size_t>(r));
        }
    }
    // A stop requested at any point before here fails the run, even if the child exited on its
    // own.
    if (limits.stop.stop_requested())
        return Error(fmt::format("{} stopped", command_line_text(program, args)), ErrorKind::Other);
    result.status = child.status();
    return result;
}

Result<std::string> run_command(std::string_view program, std::span<const std::string> args,
                                const CommandLimits& limits) {
    auto ran = run_program(program, args, limits);
    if (!ran) return std::move(ran).error();
    // Standard error is decoded lossily and trimmed for the message.
    if (!ran->status.success())
        return make_error("{} failed ({}): {}", command_line_text(program, args), ran->status.text(),
                          text::trim(text::lossy_utf8(ran->err)));
    return text::lossy_utf8(ran->out);
}

}  // namespace qx
