// The reset command's fixtures: the files of a data directory by what a reset
// does with them, the locks a daemon and a reset take, the words of a refusal
// and an enrolled data directory with a daemon's options. One test thread each.
#pragma once

#include "collector/commands/reset_command.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/commands/command_line.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/fs.hpp"
#include "tests/collector/console_fixture.hpp"
#include "tests/support/enrol_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector::reset_tests {

constexpr const char* kResetUsage = "Usage: qx-collector reset [--config <path>] [--keep-data=false] [--force]";

inline const std::vector<std::string> kEnrolmentFiles = {"certs/collector.crt", "certs/collector.key.enc",
                                                  "certs/ca.crt",        "certs/transport-root.crt",
                                                  "enrolled.json",       "local_status.json"};
inline const std::vector<std::string> kDataFiles = {"collector.db", "collector.db-wal", "collector.db-shm",
                                             "dek.key", "device.id"};
// Never touched by a reset.
inline const std::vector<std::string> kOtherFiles = {"certs/deny-list.json", "certs/deny-list-floor",
                                              "location.json", "logs/collector.log"};
// The daemon's last report on its link, which may claim a stream connected:
// it goes with the enrolment at every reset that is carried out.
inline const std::string kLinkStatusFile = "status.json";

// The refusal beside a daemon (any holder that is not a reset: this test
// program too), named by its process id where it can be seen (else 0).
inline std::string reset_refusal(const std::filesystem::path& data_dir, pid_t daemon = 0) {
    return "A qx-collector daemon" + (daemon ? " (process " + std::to_string(daemon) + ")" : std::string()) +
           " is running on the data directory " + data_dir.string() +
           ". Stop it first, then run reset again (nothing was deleted).";
}

// Takes an exclusive flock of `fd` without waiting: `fd`, now holding it,
// or -1 with errno set and `fd` closed. A -1 from a failed open passes
// through with its errno.
inline int try_flock_reset_fd(int fd) {
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Tries the lock a daemon takes of its data directory (an flock of the
// directory itself) through a descriptor of its own: a descriptor holding
// it, or -1 with errno set. Another open of the directory, in this process
// or another, cannot take it meanwhile.
inline int try_flock_reset_dir(const std::filesystem::path& dir) {
    return try_flock_reset_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Every form of the command, with the answer to its question where it
// asks one.
struct ResetForm {
    std::vector<std::string> args;
    std::string input;
};
inline const std::vector<ResetForm> kEveryResetForm = {
    {{"--force"}, ""},
    {{"--force", "--keep-data=false"}, ""},
    {{}, "y\n"},
    {{"--keep-data=false"}, "yes\n"},
};

constexpr const char* kPlanKeep =
    "This will reset the collector to its pre-enrolment state:\n"
    "  - Delete certificates (collector.crt, collector.key.enc, ca.crt, transport-root.crt)\n"
    "  - Delete enrolment config (enrolled.json)\n"
    "  - Keep local database (collector.db) — use --keep-data=false to remove\n"
    "  - Keep device identity (device.id) — re-enrolment re-attaches this\n"
    "    device's existing fleet record\n"
    "\n"
    "Continue? [y/N] ";

inline std::string store_refusal(const std::filesystem::path& store, pid_t daemon = 0) {
    return "A qx-collector daemon" + (daemon ? " (process " + std::to_string(daemon) + ")" : std::string()) +
           " is running on the database " + store.string() +
           ". Stop it first, then run reset again (nothing was deleted).";
}

// An enrolled collector's data directory: its identity, its enrolment and
// its device identity.
inline void write_enrolled_reset_data(const std::filesystem::path& data) {
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-test","poll_interval":0})");
    test::put_file(data / "device.id", "3f7c1a52-8d4e-4b6a-9c1f-2e5d7a8b9c0d");
}

// A daemon on `data` with its configuration at dir/collector.toml, run in
// `dir`, its sources on loopback.
inline test::SpawnOptions reset_daemon_options(const std::filesystem::path& dir, const std::filesystem::path& data) {
    test::SpawnOptions o;
    o.args = {"--config", (dir / "collector.toml").string()};
    o.cwd = dir;
    o.env = test::loopback_daemon_env(data);
    return o;
}

}  // namespace qx::collector::reset_tests
