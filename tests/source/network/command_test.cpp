// The command runner: argv without a shell, the failure texts, the time
// limit (killed, reaped, nothing left behind), the output cap, a chatty
// standard error, and the child's signal state.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "source/network/command.hpp"
#include "tests/support/fake_commands.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool process_gone(pid_t pid, std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (true) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

pid_t read_pid(const std::filesystem::path& p) {
    auto text = fs::read_file(p);
    if (!text) return -1;
    auto v = text::parse_u32(text::trim(*text));
    return v ? static_cast<pid_t>(*v) : -1;
}

struct OutcomeCase {
    const char* name;
    const char* script;            // body of the fake program "tool"
    std::vector<std::string> args;
    const char* out;               // expected text, or null when an error is expected
    const char* error;             // expected error message
};

TEST(RunCommand, OutcomesAndTheirTexts) {
    const OutcomeCase cases[] = {
        {"standard output comes back; standard error is not part of it", "echo out; echo err >&2", {}, "out\n",
         nullptr},
        {"arguments arrive as separate entries, untouched by any shell",
         R"(for a in "$@"; do printf '[%s]' "$a"; done)", {"a b", "$HOME", "'q'", ";", "-f"},
         "[a b][$HOME]['q'][;][-f]", nullptr},
        {"an exit code and the trimmed standard error", "echo partial; printf '  no route\\n\\n' >&2; exit 3",
         {"-j", "x"}, nullptr, "`tool -j x` failed (exit status: 3): no route"},
        {"a signal", "kill -9 $$", {"a"}, nullptr, "`tool a` failed (signal: 9): "},
        {"invalid UTF-8 is replaced", "printf 'a\\377b'", {}, "a\xEF\xBF\xBD" "b", nullptr},
    };
    test::FakeCommands fakes;
    for (const auto& c : cases) {
        fakes.script("tool", c.script);
        auto r = run_command("tool", c.args);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().compact();
            EXPECT_EQ(*r, c.out) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST(RunCommand, AProgramThatCannotStartIsUnavailable) {
    test::FakeCommands fakes;
    std::vector<std::string> args = {"-j", "route"};
    auto r = run_command("qx-no-such-program", args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "spawning `qx-no-such-program -j route`");
    EXPECT_EQ(r.error().code(), ENOENT);
}

TEST(RunCommand, AChildPastItsLimitIsKilledAndReapedWithWhatItStarted) {
    test::FakeCommands fakes;
    auto pid_file = fakes.dir() / "pid";
    auto child_file = fakes.dir() / "grandchild";
    fakes.script("hang", "echo $$ > '" + pid_file.string() + "'\nsleep 30 &\necho $! > '" + child_file.string() +
                             "'\nwait");
    auto start = Clock::now();
    auto r = run_program("hang", {}, CommandLimits{.time_limit = 400ms});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(r.error().message(), "`hang ` timed out after 0.4 s");
    // The bounds are far below the 30 s the grandchild would live on its
    // own, with room for a loaded machine.
    EXPECT_LT(took, 20s);
    pid_t pid = read_pid(pid_file), grandchild = read_pid(child_file);
    ASSERT_GT(pid, 0);
    // Reaped before the call returned: not even a zombie is left.
    EXPECT_TRUE(process_gone(pid, 0ms));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild, 20s));
}

TEST(RunCommand, AMegabyteOnStandardErrorDoesNotBlockTheChild) {
    test::FakeCommands fakes;
    fakes.script("chatty", "head -c 1000000 /dev/zero >&2\necho done");
    auto r = run_program("chatty", {}, CommandLimits{.time_limit = 5s});
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->err.size(), 1'000'000u);
    EXPECT_TRUE(r->status.success());
}

TEST(RunCommand, OutputPastTheCapKillsTheChild) {
    test::FakeCommands fakes;
    auto pid_file = fakes.dir() / "pid";
    fakes.script("flood", "echo $$ > '" + pid_file.string() + "'\nhead -c 10000000 /dev/zero\nsleep 30");
    auto start = Clock::now();
    auto r = run_program("flood", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "`flood ` wrote more than 1048576 bytes to standard output");
    EXPECT_LT(Clock::now() - start, 20s);  // far below its 30 s sleep
    EXPECT_TRUE(process_gone(read_pid(pid_file), 0ms));
}

TEST(RunCommand, TheChildStartsWithNoBlockedAndNoIgnoredSignals) {
    test::FakeCommands fakes;
    fakes.script("sigs", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
    // As in the daemon: SIGTERM and SIGINT blocked in the calling thread,
    // SIGPIPE ignored in the process.
    std::string out;
    std::thread t([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        auto old = ::signal(SIGPIPE, SIG_IGN);
        auto r = run_command("sigs", {});
        ::signal(SIGPIPE, old);
        out = r.ok() ? *r : r.error().compact();
    });
    t.join();
    // glibc's posix_spawn leaves its two internal signals (32 and 33)
    // ignored; every standard signal, SIGPIPE included, is at its default.
    EXPECT_TRUE(out == "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" ||
                out == "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n")
        << out;
}

TEST(CommandStatus, Text) {
    EXPECT_EQ((CommandStatus{.code = 2}).text(), "exit status: 2");
    EXPECT_EQ((CommandStatus{.code = -1, .signal = 9}).text(), "signal: 9");
}

}  // namespace
}  // namespace qx
