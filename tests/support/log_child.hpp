// Runs a piece of a test in a forked child process, for what is set up once
// per process (the global logging). The child starts with no log subscriber,
// whatever the test had installed (a LogCapture), and with every message
// said once per process unsaid (core/log/said_once.hpp), so that it sets
// logging up and warns as the program does. The child's standard output and error go
// to files the parent reads back; the child ends with std::exit so that the
// process's exit handlers run as they would in the real program (all but the
// leak checker's, which a child forked from a threaded test cannot run).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/log/log_sink.hpp"
#include "core/log/said_once.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::test {

struct ChildResult {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// Variables the logging set-up reads; each child starts with none of them.
inline const char* const logging_env_vars[] = {"QX_LOG_FORMAT", "QX_LOG_DIR", "QX_LOG", "LOG_LEVEL",
                                               "QX_HEARTBEAT_SECS"};

// Set in a forked child; turns the leak check at its exit off.
extern std::atomic<bool> in_forked_child;

using EnvList = std::vector<std::pair<const char*, std::string>>;

inline ChildResult run_child(const std::function<int()>& body, const EnvList& env = {}) {
    TempDir io;
    auto out_path = io / "out";
    auto err_path = io / "err";
    std::fflush(nullptr);  // nothing buffered in the parent may come out of the child too
    pid_t pid = ::fork();
    if (pid == 0) {
        in_forked_child = true;
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
        (void)log::release_global_subscriber();  // kept by the parent, never freed here
        log::forget_said_once();
        for (const char* name : logging_env_vars) ::unsetenv(name);
        for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
        int rc = 121;
        try {
            rc = body();
        } catch (...) {
            ::_exit(122);
        }
        std::exit(rc);
    }
    ChildResult r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.exited = WIFEXITED(status);
    if (r.exited) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    if (auto o = fs::read_file(out_path)) r.out = *o;
    if (auto e = fs::read_file(err_path)) r.err = *e;
    return r;
}

}  // namespace qx::test
