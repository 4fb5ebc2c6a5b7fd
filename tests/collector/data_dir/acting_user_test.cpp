// The ids a run as root takes to act as the owner of the service's files,
// as the kernel shows them in /proc/self/status: run in a forked child, as
// the switch is for the whole process.
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/data_dir/acting_user.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

// The "Gid:" and "Groups:" lines of /proc/self/status, tabs as spaces.
std::string acting_ids_shown() {
    std::ifstream in("/proc/self/status");
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Gid:") && !line.starts_with("Groups:")) continue;
        for (char& c : line)
            if (c == '\t') c = ' ';
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// A user number the system has no entry for.
uid_t acting_unnamed_uid() {
    for (uid_t uid = 4242; uid < 4342; ++uid)
        if (!::getpwuid(uid)) return uid;
    return 0;
}

// An owner with no entry in the system's users (a bare `chown 4242`) takes
// the group of its path when that is not root's, else the group of its own
// number: never root's, neither while it acts as the owner nor for good.
TEST(ActingUser, AnOwnerWithoutANameTakesNoGroupOfRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root acts as another user";
    const uid_t uid = acting_unnamed_uid();
    if (uid == 0) GTEST_SKIP() << "no user number free of a name";
    struct Case {
        const char* name;
        gid_t path_gid;
        gid_t taken;
    };
    const Case cases[] = {
        {"root's group on the data directory", 0, static_cast<gid_t>(uid)},
        {"a group of its own on the data directory", 4343, 4343},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path data = dir / "qx-collector";
        stdfs::create_directories(data);
        ASSERT_EQ(::chown(data.c_str(), uid, c.path_gid), 0);

        auto r = test::run_child([&] {
            ActingUser acting;
            if (auto st = acting.take_data_dir(data, "data_dir"); !st) return 3;
            std::string shown = "acting:\n" + acting_ids_shown();
            if (auto st = acting.for_good(); !st) return 4;
            shown += "for good:\n" + acting_ids_shown();
            std::fputs(shown.c_str(), stdout);
            return 0;
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, fmt::format("acting:\nGid: 0 {0} 0 {0}\nGroups: {0}\nfor good:\nGid: {0} {0} {0} {0}\n"
                                     "Groups: {0}\n",
                                     c.taken));
    }
}

}  // namespace
}  // namespace qx::collector
