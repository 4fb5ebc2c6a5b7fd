// The commands tried beside an installed service: from a user namespace
// (`unshare -rn`, whose root is root over the users it maps alone), and as
// root with the installed configuration in its default place. Neither acts
// as a user it cannot become, and a refusal of the installed service's
// configuration names the way out: a configuration file of one's own.
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/mount_namespace.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A user number the system has no entry for: outside a user namespace that
// maps root alone, as the service user is.
uid_t beside_free_uid() {
    for (uid_t uid = 4242; uid < 4342; ++uid)
        if (!::getpwuid(uid)) return uid;
    return 0;
}

// The name a user namespace shows an owner it does not map by.
std::string beside_overflow_name() {
    std::ifstream in("/proc/sys/kernel/overflowuid");
    uid_t uid = 65534;
    in >> uid;
    const struct passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : fmt::format("user {}", uid);
}

// A failure to become that user, or a remedy that would act as it or hand
// something to it.
std::vector<std::string> beside_nobody_remedies(const std::string& nobody) {
    return {"Failed to take the groups", "Failed to act as", "acts as " + nobody, "to " + nobody,
            "-u " + nobody,             "chown " + nobody,  "(or as " + nobody + ")", "-o " + nobody};
}

// The commands run in a user namespace of root alone (`unshare -rn`, made
// by root here), on a configuration whose folder belongs to a user the
// namespace does not map, as the installed one does.
TEST(BesideTheService, AUserNamespaceActsAsNoUserItCannotBecome) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes a configuration folder of another user's";
    const uid_t owner = beside_free_uid();
    if (owner == 0) GTEST_SKIP() << "no user number free of a name";
    const auto unshare = test::find_program("unshare");
    if (!unshare) GTEST_SKIP() << "unshare is not installed";
    const std::vector<std::string> in_namespace = {unshare->string(), "-rn", "--"};
    if (const auto probe = test::find_program("true");
        !probe || test::run_mounted(in_namespace, *probe, {}).exit_code != 0)
        GTEST_SKIP() << "no user namespace here (unshare -rn failed)";
    const std::string nobody = beside_overflow_name();

    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const stdfs::path etc = dir / "etc", service_data = dir / "qx-collector", config = etc / "collector.toml";
    stdfs::create_directories(etc);
    stdfs::create_directories(service_data);
    test::put_file(config, "data_dir = \"" + service_data.string() + "\"\n");
    for (const stdfs::path& p : {etc, service_data, config}) ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(service_data.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool own_data_dir;  // QX_DATA_DIR a folder of one's own, as the README exports it
        int exit_code;
        std::string says;  // in its output or errors
    };
    const std::vector<std::string> enrol = {"enrol", "--server", "https://127.0.0.1:1", "--token", "tok1.s.abc"};
    const Case cases[] = {
        {"status, a data directory of one's own", {"status"}, true, 1, "NOT ENROLLED"},
        {"diagnose, a data directory of one's own", {"diagnose"}, true, 0, "Bundle written"},
        {"reset, a data directory of one's own", {"reset", "--force"}, true, 0, "Collector reset complete"},
        // Through to the token's check: nothing is sent.
        {"enrol, a data directory of one's own", enrol, true, 1, "Nothing was sent to the fleet server"},
        {"status, the service's data directory", {"status"}, false, 2,
         "permission denied reading " + (service_data / "enrolled.json").string()},
        {"diagnose, the service's data directory", {"diagnose"}, false, 0, "Bundle written"},
        {"reset, the service's data directory", {"reset", "--force"}, false, 1,
         "a user this user namespace does not map"},
        {"enrol, the service's data directory", enrol, false, 1, "permission denied writing " + service_data.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path own = dir / "own";
        stdfs::remove_all(own);
        stdfs::create_directories(own);
        test::SpawnOptions o;
        o.args = c.args;
        o.args.insert(o.args.end(), {"--config", config.string()});
        o.cwd = own;
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"QX_SETUP_PAGE", "off"}, {"QX_SOURCES", "host"}};
        if (c.own_data_dir) o.env["QX_DATA_DIR"] = (own / "data").string();
        auto r = test::run_mounted(in_namespace, QX_COLLECTOR_EXE, o, 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        for (const std::string& remedy : beside_nobody_remedies(nobody))
            EXPECT_EQ((r.out + r.err).find(remedy), std::string::npos) << remedy << "\n" << r.out << r.err;
    }
}

// Root beside the installed service, its configuration where the installer
// writes it and its folder the service user's, trying a data directory of
// its own with QX_DATA_DIR: each refusal says to give the commands a
// configuration of one's own, and the one it prints works. A configuration
// named with --config is the caller's choice: no such words then.
TEST(BesideTheService, RootIsToldToUseAConfigurationOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root runs beside the installed service as root";
    const struct passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody to own the service's files";
    const stdfs::path installed = "/etc/quarvel-fleet/collector.toml";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::put_file(dir / "installed.toml", "data_dir = \"/var/lib/qx-collector\"\n");
    stdfs::create_directories(dir / "scratch");
    std::string why;
    const auto mounted = test::file_mount(installed, dir / "installed.toml", dir / "scratch", why,
                                          fmt::format("{}:{}", pw->pw_uid, pw->pw_gid));
    if (!mounted) GTEST_SKIP() << why;

    const stdfs::path tried = dir / "try", data = tried / "data", own_config = tried / "collector.toml";
    stdfs::create_directories(tried);
    ASSERT_EQ(::chmod(tried.c_str(), 0755), 0);
    // In a new folder of the caller's own: never one that is there already.
    const std::string printed =
        "  dir=$(mktemp -d) && printf 'data_dir = \"%s/data\"\\n' \"$dir\" > \"$dir/collector.toml\"";
    const std::string use = "  qx-collector <command> --config \"$dir/collector.toml\"";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool data_made;  // the daemon, run as root, made the data directory
        bool told;       // the configuration of one's own is named
    };
    const std::vector<std::string> enrol = {"enrol", "--server", "https://127.0.0.1:1", "--token", "tok1.s.abc"};
    const std::vector<std::string> named = {"--config", installed.string()};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const Case cases[] = {
        {"enrol, the data directory not there yet", enrol, false, true},
        {"status, the data directory root's", {"status"}, true, true},
        {"status --json, the data directory root's", {"status", "--json"}, true, true},
        {"diagnose, the data directory root's", {"diagnose"}, true, true},
        {"reset, the data directory root's", {"reset", "--force"}, true, true},
        {"enrol, the data directory root's", enrol, true, true},
        {"enrol naming the installed configuration", with(enrol, named), false, false},
        {"status naming the installed configuration", with({"status"}, named), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(data);
        stdfs::remove(own_config);
        if (c.data_made) stdfs::create_directories(data);
        test::SpawnOptions o;
        o.args = c.args;
        o.cwd = tried;
        o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"QX_DATA_DIR", data.string()},
                 {"QX_SETUP_PAGE", "off"}, {"QX_SOURCES", "host"}};
        auto r = test::run_mounted(*mounted, QX_COLLECTOR_EXE, o, 60s);
        EXPECT_FALSE(r.timed_out);
        // A refusal, of status and diagnose with 2, of the others with 1.
        EXPECT_EQ(r.exit_code, c.args[0] == "status" || c.args[0] == "diagnose" ? 2 : 1) << r.out << r.err;
        // Refused for the service user, who owns the installed configuration.
        EXPECT_NE(r.err.find("nobody"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(printed) != std::string::npos, c.told) << r.err;
        EXPECT_EQ(r.err.find(use) != std::string::npos, c.told) << r.err;
        EXPECT_FALSE(stdfs::exists(data) && !c.data_made);
        if (!c.told) continue;

        // The remedy as printed: the file it writes, then the same command with it.
        test::put_file(own_config, "data_dir = \"" + data.string() + "\"\n");
        o.args.insert(o.args.end(), {"--config", own_config.string()});
        auto again = test::run_mounted(*mounted, QX_COLLECTOR_EXE, o, 60s);
        EXPECT_EQ(again.err.find("nobody"), std::string::npos) << again.err;
        const int expected = c.args[0] == "status" || c.args[0] == "enrol" ? 1 : 0;
        EXPECT_EQ(again.exit_code, expected) << again.out << again.err;
        if (c.args[0] == "enrol")
            EXPECT_NE(again.err.find("Nothing was sent to the fleet server"), std::string::npos) << again.err;
    }
}

}  // namespace
}  // namespace qx::collector
