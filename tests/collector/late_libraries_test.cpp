// The libraries the program opens on first use (libcurl, libsecret): each
// that cannot be opened is an error that names it and what needed it, and
// nothing else is disturbed. A process opens each library once, so every
// case runs in a fresh copy of this test program.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/enrolment/enrol.hpp"
#include "collector/fleet/self_update.hpp"
#include "core/http_client/curl.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "platform/secret_service.hpp"
#include "source/network/connection_source.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_maps.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCaseVariable = "QX_TEST_LATE_LIBRARY_CASE";
constexpr const char* kNoCurl = "libcurl-qx-missing.so.4";
constexpr const char* kNoSecret = "libsecret-qx-missing.so.0";

// What the loader says of a file it cannot find.
std::string not_found(const char* soname) {
    return std::string(soname) + ": cannot open shared object file: No such file or directory";
}

std::string curl_missing(const char* needed_by) {
    return std::string(needed_by) + " needs libcurl (" + kNoCurl +
           ", of the libcurl4 package), which could not be loaded: " + not_found(kNoCurl);
}

constexpr const char* kNoLookups =
    "No public-address or carrier look-ups: the link's own readings are recorded without them";

// The connection source's view of a link on this machine alone: a sweep
// that connected (or not), one default route, look-ups to a closed
// loopback port.
LinkSweep kLateSweep(bool up) { return up ? LinkSweep{true, 12, 0} : LinkSweep{false, 0, 100}; }
const DefaultRouteProbe kLateRoute{"127.0.0.1", "lo", std::nullopt, 1, false};
ConnectionSourceOptions late_link(bool up) {
    ConnectionSourceOptions o;
    o.sweep = [up] { return kLateSweep(up); };
    o.probe_routes = [] { return kLateRoute; };
    o.interface_ipv4 = [](const std::string&) { return std::optional<std::string>(); };
    o.ip_urls = std::vector<std::string>{"https://127.0.0.1:1/ip"};
    o.asn_urls = std::vector<std::string>{"https://127.0.0.1:1/asn/{ip}"};
    return o;
}

struct Case {
    const char* name;
    std::function<void()> body;  // runs in the child
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"enrolment",
         [] {
             curl::open_instead(kNoCurl);
             test::TempDir dir;
             auto r = enrol_collector(std::nullopt, "https://127.0.0.1:1", "tok1.secret", dir / "data");
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().compact(), curl_missing("Enrolment"));
         }},
        {"self-update",
         [] {
             curl::open_instead(kNoCurl);
             test::EnvGuard url("QX_UPDATE_MANIFEST_URL", "https://127.0.0.1:1/latest.json");
             test::TempDir dir;
             auto r = self_update(dir.path(), "1.2.3");
             ASSERT_FALSE(r.ok());
             EXPECT_EQ(r.error().compact(), "fetch manifest: " + curl_missing("The self-update"));
         }},
        // A look-up is due (the link is up, nothing known yet), and cannot
        // be made: the link's own readings are still recorded, the look-up's
        // fields empty, and the missing library is said once.
        {"connection source",
         [] {
             curl::open_instead(kNoCurl);
             test::LogCapture log;
             auto source = new_connection_source(ConnectionSettings{}, late_link(true));
             for (int64_t now : {1'000, 61'000, 121'000}) {
                 SCOPED_TRACE(now);
                 auto r = source->sample_now(now);
                 ASSERT_TRUE(r.ok()) << r.error().compact();
                 ASSERT_EQ(r->size(), 1u);
                 auto want = connection_row(now, new_connection_state(ConnectionSettings{}), kLateSweep(true),
                                            kLateRoute);
                 ASSERT_TRUE(want.ok());
                 EXPECT_EQ(r->front(), *want);
             }
             const auto said = log.with_message(kNoLookups);
             ASSERT_EQ(said.size(), 1u);
             EXPECT_EQ(said[0].field("error"), curl_missing("The public-address lookup"));
         }},
        // No look-up due: libcurl is never opened (the harness checks the
        // maps), though it is there to be opened.
        {"connection source, look-ups off",
         [] {
             ConnectionSettings off;
             off.asn_lookups_off = true;
             auto source = new_connection_source(off, late_link(true));
             for (int64_t now : {1'000, 61'000}) ASSERT_TRUE(source->sample_now(now).ok());
         }},
        {"connection source, link down",
         [] {
             auto source = new_connection_source(ConnectionSettings{}, late_link(false));
             for (int64_t now : {1'000, 61'000}) ASSERT_TRUE(source->sample_now(now).ok());
         }},
        {"keystore",
         [] {
             platform::secret_library_instead(kNoSecret);
             auto keystore = os_dek_keystore();
             auto r = keystore->read(std::string(kDekKeystoreService), "/nonexistent/dek.key");
             EXPECT_EQ(r.status, DekKeystore::Reply::Status::OpenFailed);
             EXPECT_EQ(r.error, std::string("the OS keystore needs libsecret (") + kNoSecret +
                                    ", of the libsecret-1-0 package), which could not be loaded: " +
                                    not_found(kNoSecret));
             // Which the keystore modes take as a keystore that is not there:
             // the key lives in the file.
             test::EnvGuard mode("QX_DEK_KEYSTORE", "shred");
             test::TempDir dir;
             auto key = load_or_create_dek(dir / "dek.key", *keystore);
             ASSERT_TRUE(key.ok()) << key.error().compact();
             EXPECT_EQ(test::read_text(dir / "dek.key"), key->view());
         }},
    };
    return all;
}

TEST(LateLibraries, AMissingLibraryNamesItselfAndWhatNeedsIt) {
    if (const char* which = std::getenv(kCaseVariable)) {
        for (const Case& c : cases())
            if (c.name == std::string_view(which)) {
                // Nothing has needed either library yet in this process.
                EXPECT_FALSE(test::library_mapped("libcurl.so"));
                EXPECT_FALSE(test::library_mapped("libsecret-1.so"));
                c.body();
                EXPECT_FALSE(test::library_mapped("libcurl.so"));
                EXPECT_FALSE(test::library_mapped("libsecret-1.so"));
                return;
            }
        FAIL() << "no case " << which;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        test::SpawnOptions o;
        o.args = {"--gtest_filter=LateLibraries.AMissingLibraryNamesItselfAndWhatNeedsIt"};
        o.env = {{kCaseVariable, c.name}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        auto r = test::run_process(exe, o, 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
}  // namespace qx::collector
