#include "collector/service/service_environment.hpp"

#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::string_literals;

TEST(ServiceEnvironmentTest, TheBlockIsReadAsGetenvReadsIt) {
    const auto vars = parse_environment_block("QX_SOURCES=host,ping\0QX_SOURCES=host\0NOEQUALS\0=x\0EMPTY=\0A=b=c"s);
    EXPECT_EQ(vars, (std::map<std::string, std::string>{
                        {"QX_SOURCES", "host,ping"}, {"EMPTY", ""}, {"A", "b=c"}}));
    EXPECT_TRUE(parse_environment_block("").empty());
}

// What is shown of the service's variables: those the collector reads,
// each value visibly, never a secret's, a password in an address or a token
// pasted into another variable.
TEST(ServiceEnvironmentTest, SecretsAreNeverShown) {
    const std::map<std::string, std::string> vars = {
        {"HOME", "/var/lib/qx"},
        {"QX_TOKEN", "tok1.secret"},
        {"QX_SERVER", "https://user:pw@fleet.example"},
        {"QX_STREAM_URL", "https://user:pw@fleet.example:9443"},
        {"QX_SITE_NAME", "Site\r\x1b]0;x\a"},
        {"QX_POLL_INTERVAL", "10"},
        {"SSL_CERT_FILE", "/etc/roots.pem"},
        {"QX_UPDATE_APPLY_CMD", "curl -H 'Authorization: Bearer abc.def' --user-token=s3cr3t https://monkey.example:443/x"},
        {"QX_UPDATE_MANIFEST_URL", "https://updates.example/m.json?site=7&key=K3Y&x-sig=S1G"},
    };
    EXPECT_EQ(shown_service_variables(vars), (std::vector<std::string>{
                                                 "QX_POLL_INTERVAL=10",
                                                 "QX_SERVER (set, not shown)",
                                                 "QX_SITE_NAME=Site\\r\\x1b]0;x\\x07",
                                                 "QX_STREAM_URL=https://user:***@fleet.example:9443",
                                                 "QX_TOKEN (set, not shown)",
                                                 "QX_UPDATE_APPLY_CMD=curl -H 'Authorization: *** ***' "
                                                 "--user-token=*** https://monkey.example:443/x",
                                                 "QX_UPDATE_MANIFEST_URL=https://updates.example/m.json?site=7&key=***&x-sig=***",
                                                 "SSL_CERT_FILE=/etc/roots.pem",
                                             }));
}

// The daemon holding the data directory is the one whose environment is
// read; with none holding it there is none.
TEST(ServiceEnvironmentTest, TheHolderOfTheDataDirectoryIsRead) {
    test::TempDir dir;
    EXPECT_FALSE(service_environment(dir.path()));
    auto held = try_lock_data_dir(dir.path());
    ASSERT_TRUE(held && *held);
    auto env = service_environment(dir.path());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->pid, ::getpid());
    ASSERT_TRUE(env->variables) << env->unreadable;
    EXPECT_EQ(env->lookup()("QX_NOT_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
}  // namespace qx::collector
