// Runs an executable as a child process with a controlled environment and
// captures what it writes, for tests of the built program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace qx::test {

// The sanitizers' run-time options, which a child gets from the caller's
// environment.
inline constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                                    "UBSAN_OPTIONS"};

struct SpawnOptions {
    // The arguments after the program name.
    std::vector<std::string> args;
    // The child's whole environment; nothing is inherited from the caller
    // but the sanitizers' options (kSanitizerOptions) it does not name.
    std::map<std::string, std::string> env;
    // Written to the child's standard input, which is then closed; without
    // it standard input is /dev/null.
    std::optional<std::string> stdin_data;
    // Standard input is a new pseudo-terminal instead (line mode, no echo),
    // so the child sees a person at a terminal; feed it with write_terminal
    // and end_terminal_input. Excludes stdin_data.
    bool stdin_terminal = false;
    // With stdin_terminal: the terminal echoes what is typed, as a person's
    // does (read it back with terminal_echo).
    bool terminal_echo = false;
    // The child's working directory; empty keeps the caller's.
    std::filesystem::path cwd;
};

struct ProcessResult {
    std::string out;
    std::string err;
    // The exit status when the child exited; -1 when a signal ended it.
    int exit_code = -1;
    // The signal that ended the child; 0 when it exited.
    int term_signal = 0;
    // The child was killed because it outlived the deadline.
    bool timed_out = false;
};

// A running child in its own process group. Its output is read on a
// thread of its own so that a chatty child never blocks on a full pipe.
class Subprocess {
public:
    // Throws std::runtime_error when the child cannot be started.
    Subprocess(const std::filesystem::path& exe, SpawnOptions options);
    // Kills and reaps a child that is still running.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends a signal to the child (SIGTERM, SIGINT, ...).
    void signal(int sig);

    // Waits until the child's standard error (output) contains `needle`;
    // false when the timeout passes or the child closes its output first.
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);
    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
    // What the child has written to its standard output (error) so far.
    std::string stdout_so_far();
    std::string stderr_so_far();

    // Types `text` at the child's terminal (stdin_terminal only).
    void write_terminal(std::string_view text);
    // Types the end-of-input character, as Ctrl-D at the start of a line.
    void end_terminal_input();
    // What the terminal has shown since the last call of what was typed
    // (terminal_echo), without waiting.
    std::string terminal_echo();

    // Waits for the child to end and returns what it wrote. A child still
    // running after `timeout` is killed with its process group.
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    void pump(std::stop_token stop);
    void kill_group();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
    bool timed_out_ = false;
    bool wait_for(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout);

    int stdin_fd_ = -1;
    int terminal_fd_ = -1;  // the parent's side of the child's terminal
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdin_data_;
    size_t stdin_written_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool output_closed_ = false;
    std::jthread io_;
};

// Starts `exe`, waits for it (killing it past `timeout`) and returns its output and status.
ProcessResult run_process(const std::filesystem::path& exe, SpawnOptions options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The program's path on PATH; nothing when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A program started as another user: what to start instead of the program,
// and its options.
struct AsUser {
    std::filesystem::path exe;
    SpawnOptions options;
};

// `exe` with `options` made to run as the user `uid` and the group `gid`
// (`uid` when not given; setpriv, no supplementary groups), or nothing,
// with the reason in `why`, where this cannot be done here (not root, no
// setpriv).
std::optional<AsUser> as_user(uid_t uid, const std::filesystem::path& exe, SpawnOptions options, std::string& why,
                              std::optional<gid_t> gid = std::nullopt);

// Runs a program found on PATH with the caller's environment and returns
// its standard output; nothing when the program is not installed.
std::optional<std::string> command_output(std::vector<std::string> argv);

}  // namespace qx::test
