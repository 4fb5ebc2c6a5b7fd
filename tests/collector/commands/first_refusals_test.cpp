// The first refusals a user other than root meets: a configuration file it
// may not read, a data directory it may not make, a current folder it may
// not write. Each names the thing, its owner and what to do.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

constexpr uid_t kNobody = 65534;

TEST(FirstRefusals, NameTheOwnerAndTheRemedy) {
    test::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    // root's folder, open to read; a configuration in it for nobody to read,
    // and one of root's alone.
    const auto open_config = dir / "open.toml";
    const auto closed_config = dir / "closed.toml";
    test::put_file(open_config, "");
    test::put_file(closed_config, "");
    ASSERT_EQ(::chmod(open_config.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(closed_config.c_str(), 0600), 0);
    const auto data = dir / "data";
    std::filesystem::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
    const auto not_made = dir / "qx-collector";
    const std::string make_it =
        "QX_DATA_DIR names the data directory " + not_made.string() + ", which is not there, and nobody may not make "
        "it: " + dir.path().string() + " belongs to root (mode 0755). Make the folder " + not_made.string() +
        " as root, owned by the user who runs the collector, or set QX_DATA_DIR to a folder nobody may write";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::filesystem::path data_dir;
        std::string said;
    };
    const Case cases[] = {
        {"a configuration of root's alone",
         {"status", "--config", closed_config.string()},
         data,
         "status: Failed to read config from " + closed_config.string() + ": permission denied reading " +
             closed_config.string() + " - it belongs to root (mode 0600), not to nobody. Re-run with sudo.\n"},
        {"enrol where the data directory cannot be made",
         {"enrol", "--server", "https://127.0.0.1:1", "--token", "t.x", "--config", open_config.string()},
         not_made,
         make_it},
        {"the daemon where the data directory cannot be made", {"--config", open_config.string()}, not_made, make_it},
        {"diagnose in a folder of root's",
         {"diagnose", "--config", open_config.string()},
         data,
         "the bundle is written into the current folder, which nobody may not write: give --out <dir> with a folder "
         "it may write, as in --out /tmp: create "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::SpawnOptions o;
        o.args = c.args;
        o.cwd = dir.path();
        o.env = {{"QX_DATA_DIR", c.data_dir.string()}, {"QX_STARLINK_ADDR", "127.0.0.1:1"}, {"QX_SETUP_PAGE", "0"}};
        std::string why;
        auto as = test::as_user(kNobody, QX_COLLECTOR_EXE, o, why);
        if (!as) GTEST_SKIP() << why;
        auto r = test::run_process(as->exe, as->options);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(not_made));
    }
}

}  // namespace
}  // namespace qx::collector
