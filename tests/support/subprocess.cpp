/*
 * Starts an executable with posix_spawn in a process group of its own. Its standard input comes
 * from a pipe, a new pseudo-terminal or /dev/null, and its standard output and error go to two
 * pipes. A thread running pump feeds any stdin data and appends output to out_ and err_ under mu_,
 * notifying cv_ so wait_for_stdout and wait_for_stderr can block until a needle appears. wait
 * polls for the child's exit up to a deadline, killing its group past it, then joins the pump
 * thread before copying the buffers; the destructor kills and reaps a child that wait never
 * reaped.
 */
#include "tests/support/subprocess.hpp"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qx::test {

namespace {

using Clock = std::chrono::steady_clock;

// The error number is passed in because callers save errno before cleanup that may overwrite it,
// and posix_spawn returns its error instead of setting errno.
[[noreturn]] void fail(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + std::strerror(err));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a child that has already gone must be an error, not a signal
// that ends the test process. The child gets default dispositions back.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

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
};

// A pseudo-terminal pair: the parent's side and the child's. The child's
// side is left in line mode, with echo off unless `echo`, so typed lines
// arrive whole and nothing comes back.
void open_terminal(int& parent_fd, int& child_fd, bool echo) {
    // O_NOCTTY keeps the test process from taking this as its controlling terminal; O_CLOEXEC
    // keeps both sides out of the child except where a side is duplicated onto descriptor 0.
    parent_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (parent_fd < 0) fail("posix_openpt", errno);
    char name[128];
    if (::grantpt(parent_fd) != 0 || ::unlockpt(parent_fd) != 0 || ::ptsname_r(parent_fd, name, sizeof name) != 0) {
        int e = errno;
        close_fd(parent_fd);
        fail("pseudo-terminal set-up", e);
    }
    child_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (child_fd < 0) {
        int e = errno;
        close_fd(parent_fd);
        fail(std::string("open ") + name, e);
    }
    termios t{};
    ::tcgetattr(child_fd, &t);
    if (echo) t.c_lflag |= ECHO;
    else t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(child_fd, TCSANOW, &t);
}

}  // namespace

Subprocess::Subprocess(const std::filesystem::path& exe, SpawnOptions options) {
    ignore_sigpipe();
    // Every end starts at -1 so close_all can run at any point and closes only what was opened;
    // in[1] stays -1 for a terminal or /dev/null, which leaves stdin_fd_ closed and pump with
    // nothing to write.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    };
    if (options.stdin_terminal) {
        open_terminal(terminal_fd_, in[0], options.terminal_echo);
    } else if (options.stdin_data) {
        if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe", errno);
    } else {
        in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in[0] < 0) fail("open /dev/null", errno);
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        close_fd(terminal_fd_);
        fail("pipe", e);
    }

    SpawnSetup setup;
    // Everything was opened with O_CLOEXEC, so only these three duplicates, which dup2 leaves
    // without that flag, survive the exec as descriptors 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    // Default dispositions, no blocked signals, and a process group of its
    // own so a deadline can kill whatever the child started.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // A group of 0 makes the child leader of a new group whose id is its pid, which kill_group
    // reaches as -pid_.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_text;
    argv_text.push_back(exe.string());
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    // A sanitizer build's programs read their run-time options (suppressions
    // included) from these; they go to the child unless it is given its own.
    for (const char* name : kSanitizerOptions)
        if (const char* value = std::getenv(name); value && !options.env.contains(name))
            env_text.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // The child's ends are closed in the parent whether or not the spawn worked; if out[1] or
    // err[1] stayed open here, pump would never see end of file after the child exits.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        close_fd(terminal_fd_);
        fail("posix_spawn " + exe.string(), rc);
    }
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) set_nonblocking(fd);
    // stdin_data_ is filled before the thread starts because pump reads it and stdin_written_
    // without taking mu_.
    if (options.stdin_data) stdin_data_ = std::move(*options.stdin_data);
    io_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

Subprocess::~Subprocess() {
    // A child that wait never reaped is killed with its group and reaped here, retrying waitpid
    // after EINTR, so no zombie is left.
    if (!reaped_) {
        kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    io_.request_stop();
    if (io_.joinable()) io_.join();
    close_fd(terminal_fd_);
}

// The direct kill still reaches the child should it have moved into another process group.
void Subprocess::kill_group() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

// Once the child is reaped its pid may belong to another process, so nothing is sent then.
void Subprocess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

// Moves bytes between the pipes and the buffers until the child closes its
// output, or, once stop is requested, until nothing more is ready (bounded,
// in case a grandchild keeps writing).
void Subprocess::pump(std::stop_token stop) {
    std::optional<Clock::time_point> drain_until;
    char buf[65536];
    while (true) {
        pollfd fds[3];
        int* owners[3];
        nfds_t n = 0;
        // Closing stdin once every byte is written gives the child end of file; an empty
        // stdin_data closes it on the first pass.
        if (stdin_fd_ >= 0 && stdin_written_ == stdin_data_.size()) close_fd(stdin_fd_);
        if (stdin_fd_ >= 0) { fds[n] = {stdin_fd_, POLLOUT, 0}; owners[n++] = &stdin_fd_; }
        if (stdout_fd_ >= 0) { fds[n] = {stdout_fd_, POLLIN, 0}; owners[n++] = &stdout_fd_; }
        if (stderr_fd_ >= 0) { fds[n] = {stderr_fd_, POLLIN, 0}; owners[n++] = &stderr_fd_; }
        if (stdout_fd_ < 0 && stderr_fd_ < 0) break;
        if (stop.stop_requested() && !drain_until) drain_until = Clock::now() + std::chrono::seconds(1);
        if (drain_until && Clock::now() >= *drain_until) break;
        // Before a stop, the 50 ms timeout lets the loop notice stop_requested within about that
        // time; while draining, a zero timeout makes the first pass with nothing ready end the
        // loop.
        int ready = ::poll(fds, n, drain_until ? 0 : 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (drain_until) break;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &stdin_fd_) {
                // A failed write other than EAGAIN or EINTR, such as EPIPE now that SIGPIPE is
                // ignored, closes stdin_fd_ so it is not polled again.
                ssize_t w = ::write(fd, stdin_data_.data() + stdin_written_, stdin_data_.size() - stdin_written_);
                if (w > 0) stdin_written_ += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(fd);  // the child closed it
                continue;
            }
            // A read of 0 (end of file) and a failed read other than EAGAIN or EINTR both close
            // that descriptor; the lock covers the close as well as the append.
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            std::lock_guard lock(mu_);
            if (r <= 0) close_fd(fd);
            else (&fd == &stdout_fd_ ? out_ : err_).append(buf, static_cast<size_t>(r));
        }
        cv_.notify_all();
    }
    // output_closed_ is set under mu_ so that wait_for's predicate stops waiting for text that can
    // no longer arrive.
    close_fd(stdin_fd_);
    std::lock_guard lock(mu_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    output_closed_ = true;
    cv_.notify_all();
}

// The predicate also accepts closed output so a waiter does not sleep out the timeout. The final
// find then decides: a needle written just before the child closed its output still counts, and
// closed output without it gives false.
bool Subprocess::wait_for(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return stream.find(needle) != std::string::npos || output_closed_;
    }) && stream.find(needle) != std::string::npos;
}

bool Subprocess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for(err_, needle, timeout);
}

bool Subprocess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
    return wait_for(out_, needle, timeout);
}

std::string Subprocess::stdout_so_far() {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Subprocess::stderr_so_far() {
    std::lock_guard lock(mu_);
    return err_;
}

// terminal_fd_ is left blocking, so a full terminal buffer makes this wait; short writes continue
// from where they stopped.
void Subprocess::write_terminal(std::string_view text) {
    if (terminal_fd_ < 0) throw std::runtime_error("the child has no terminal");
    while (!text.empty()) {
        ssize_t n = ::write(terminal_fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write to the terminal", errno);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The end-of-file character comes from the terminal's settings, not a fixed byte; at the start of
// a line it makes the child's read return 0.
void Subprocess::end_terminal_input() {
    if (terminal_fd_ < 0) throw std::runtime_error("the child has no terminal");
    termios t{};
    ::tcgetattr(terminal_fd_, &t);
    write_terminal(std::string(1, static_cast<char>(t.c_cc[VEOF])));
}

// Each read follows a zero-timeout poll, so this never blocks, and since reading consumes the
// bytes each call returns only what arrived after the last.
std::string Subprocess::terminal_echo() {
    if (terminal_fd_ < 0) throw std::runtime_error("the child has no terminal");
    std::string shown;
    char buf[512];
    for (;;) {
        pollfd p{terminal_fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        const ssize_t n = ::read(terminal_fd_, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
}

// status refers to wait_status_, so a second call skips waitpid and reports the status saved the
// first time.
ProcessResult Subprocess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    int& status = wait_status_;
    if (!reaped_) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
            if (Clock::now() >= deadline) {
                kill_group();
                timed_out_ = true;
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
    }
    // The pump stops only after the child is reaped, so output written before exit is drained;
    // grandchildren still holding the pipes can keep it reading for at most about a second more.
    io_.request_stop();
    if (io_.joinable()) io_.join();
    result.timed_out = timed_out_;
    // Only one of exit_code and term_signal is set; the other keeps its default of -1 or 0.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    std::lock_guard lock(mu_);
    result.out = out_;
    result.err = err_;
    return result;
}

ProcessResult run_process(const std::filesystem::path& exe, SpawnOptions options,
                          std::chrono::milliseconds timeout) {
    Subprocess child(exe, std::move(options));
    return child.wait(timeout);
}

// An unset PATH falls back to /usr/bin:/bin. Because start runs up to dirs.size(), a trailing
// empty element is visited too; an empty element yields name relative to the working directory, so
// "/a::/b" tries /a/name, name and /b/name. The first executable match wins.
std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<AsUser> as_user(uid_t uid, const std::filesystem::path& exe, SpawnOptions options, std::string& why,
                              std::optional<gid_t> gid) {
    if (::geteuid() != 0) {
        why = "only root runs a program as another user";
        return std::nullopt;
    }
    auto setpriv = find_program("setpriv");
    if (!setpriv) {
        why = "setpriv is not installed";
        return std::nullopt;
    }
    // The group defaults to the uid: uid 1000 without gid gives --reuid=1000 --regid=1000
    // --clear-groups -- exe and then the original arguments; '--' keeps those arguments from being
    // read as setpriv options. env, cwd and stdin settings pass through unchanged.
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid.value_or(uid)),
                                     "--clear-groups", "--", exe.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    return AsUser{*setpriv, std::move(options)};
}

std::optional<std::string> command_output(std::vector<std::string> argv) {
    auto exe = find_program(argv.at(0));
    if (!exe) return std::nullopt;
    SpawnOptions o;
    o.args.assign(argv.begin() + 1, argv.end());
    // The caller's whole environment is copied in, since SpawnOptions otherwise gives the child
    // none; entries without '=' are skipped. Standard output is returned whatever the exit status.
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (auto eq = kv.find('='); eq != std::string_view::npos)
            o.env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return run_process(*exe, std::move(o)).out;
}

}  // namespace qx::test
