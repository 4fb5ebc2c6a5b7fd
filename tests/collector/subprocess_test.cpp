// The child-process runner that the command-line tests rely on.
#include "tests/support/subprocess.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"

namespace qx::test {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, PassesInputAndCapturesOutput) {
    // More than a pipe holds, so input and output must flow at the same time.
    std::string big(1 << 20, 'x');
    SpawnOptions o;
    o.stdin_data = big;
    auto r = run_process("/bin/cat", o, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_EQ(r.out, big);
    EXPECT_EQ(r.err, "");
}

TEST(Subprocess, ControlsEnvironmentAndDirectory) {
    EnvGuard no_sanitizer_options(
        {{"ASAN_OPTIONS", nullptr}, {"LSAN_OPTIONS", nullptr}, {"TSAN_OPTIONS", nullptr}, {"UBSAN_OPTIONS", nullptr}});
    SpawnOptions o;
    o.env = {{"QX_A", "1"}};
    auto env = run_process("/usr/bin/env", o, 10s);
    EXPECT_EQ(env.out, "QX_A=1\n");  // nothing inherited

    o.cwd = "/";
    auto pwd = run_process("/bin/pwd", o, 10s);
    EXPECT_EQ(pwd.out, "/\n");
}

// A sanitizer build's children read their suppressions from the same
// options as the test process; an option the caller names wins.
TEST(Subprocess, SanitizerOptionsReachTheChild) {
    EnvGuard options({{"ASAN_OPTIONS", nullptr},
                      {"LSAN_OPTIONS", "suppressions=/x/lsan.supp"},
                      {"TSAN_OPTIONS", "suppressions=/x/tsan.supp"},
                      {"UBSAN_OPTIONS", "print_stacktrace=1"}});
    SpawnOptions o;
    o.env = {{"QX_A", "1"}, {"UBSAN_OPTIONS", "halt_on_error=1"}};
    auto env = run_process("/usr/bin/env", o, 10s);
    EXPECT_EQ(env.exit_code, 0) << env.err;
    EXPECT_EQ(env.out,
              "QX_A=1\nUBSAN_OPTIONS=halt_on_error=1\n"
              "LSAN_OPTIONS=suppressions=/x/lsan.supp\nTSAN_OPTIONS=suppressions=/x/tsan.supp\n");
}

TEST(Subprocess, ReportsStatusAndStderr) {
    SpawnOptions o;
    o.args = {"/nonexistent-path"};
    auto r = run_process("/bin/ls", o, 10s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("nonexistent-path"), std::string::npos);
    EXPECT_EQ(r.term_signal, 0);
}

TEST(Subprocess, DeadlineKillsTheChild) {
    SpawnOptions o;
    o.args = {"30"};
    auto start = std::chrono::steady_clock::now();
    auto r = run_process("/bin/sleep", o, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the child's 30 s
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
}

TEST(Subprocess, SignalReachesTheChild) {
    SpawnOptions o;
    o.args = {"30"};
    Subprocess child("/bin/sleep", o);
    child.signal(SIGTERM);
    auto r = child.wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGTERM);
}

TEST(Subprocess, MissingExecutableThrows) {
    EXPECT_THROW(Subprocess("/nonexistent/qx", {}), std::runtime_error);
}

TEST(Subprocess, TerminalOnStandardInput) {
    SpawnOptions o;
    o.stdin_terminal = true;
    o.args = {"-c", "test -t 0 && echo tty; read a; echo \"a=$a\"; read b || echo eof"};
    Subprocess child("/bin/sh", o);
    ASSERT_TRUE(child.wait_for_stdout("tty\n", 10s));
    child.write_terminal("first line\n");
    ASSERT_TRUE(child.wait_for_stdout("a=first line\n", 10s));
    child.end_terminal_input();
    auto r = child.wait(10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tty\na=first line\neof\n");
}

}  // namespace
}  // namespace qx::test
