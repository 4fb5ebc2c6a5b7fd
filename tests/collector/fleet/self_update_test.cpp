/*
 * Tests self_update in several steps. It fetches an update manifest over HTTPS, checks that the
 * manifest names the commanded version, and picks a .pkg artefact. It then downloads the package,
 * compares its SHA-256 with the manifest, and passes it to an installer that is asked to check and
 * install it. A loopback HttpPeer serves scripted answers and records the paths requested. The
 * fixture trusts only the test PKI transport root, sets time limits, and serves a fixed 300
 * 000-byte package. Each test scripts the peer and runs with QX_UPDATE_MANIFEST_URL set for that
 * call. It then checks the outermost error message, the requested paths, the data directory's
 * contents, and the recording installer's calls.
 */
#include "collector/fleet/self_update.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/keys/certs.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_peer.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/recording_installer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;


// One-shot SHA-256 through OpenSSL. The 32-byte digest becomes 64 lower-case hex characters, the
// form the manifests below carry.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Changes ASCII letters only, so a hex digest keeps its digits and gets A–F. Used to check that
// the digest comparison ignores case.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// An update server on loopback (HTTPS, the test PKI's server chain) with a
// package at /pkg/app.pkg, trusted through the transport root alone.
struct SelfUpdateFixture : ::testing::Test {
    // Members are built in declaration order, so both temporary directories already exist when the
    // body writes root.pem into trust_dir.
    SelfUpdateFixture() : peer(test::shared_pki().server_chain_pem(), test::shared_pki().server.key_pem) {
        test::put_file(trust_dir / "root.pem", test::shared_pki().transport_root.cert_pem);
        // The store holds only the transport root, so the peer's chain is trusted through that
        // root alone.
        options.trust = curl::TrustStore::file((trust_dir / "root.pem").string());
        options.connect_limit = 2s;
        options.manifest_limit = 5s;
        options.package_limit = 5s;
        options.installer = &installer;
        // A fixed seed gives the same package bytes, and so the same digest, on every run.
        std::mt19937 gen(7);
        for (int i = 0; i < 300'000; ++i) package.push_back(static_cast<char>(gen() & 0xff));
        // Scripts the package path once for the whole fixture. Tests that need another answer
        // there rescript it.
        peer.script("/pkg/app.pkg", {.body = package, .content_type = "application/octet-stream"});
    }

    // A manifest announcing `version` with these artifacts (JSON members).
    static std::string manifest(std::string_view version, std::string_view artifacts) {
        // Doubled braces are literal braces in fmt. With version "1.2.4" and no artefacts, the
        // result is {"version": "1.2.4", "channel": "stable", "artifacts": {}}.
        return fmt::format(R"({{"version": "{}", "channel": "stable", "artifacts": {{{}}}}})", version, artifacts);
    }
    std::string entry(std::string_view name, std::string_view path, std::string_view sha) const {
        // The URL is absolute, built by the peer from the path. entry("app.pkg", "/pkg/app.pkg",
        // sha) gives "app.pkg": {"url": "<peer>/pkg/app.pkg", "sha256": "<sha>"}.
        return fmt::format(R"("{}": {{"url": "{}", "sha256": "{}"}})", name, peer.url(std::string(path)), sha);
    }
    Status run(const std::string& version = "1.2.4") {
        // The variable is set only for this call. The default version 1.2.4 matches the manifests
        // the tests build.
        test::EnvGuard env("QX_UPDATE_MANIFEST_URL", manifest_url.c_str());
        return self_update(dir.path(), version, options);
    }
    std::filesystem::path final_path(const std::string& version = "1.2.4") const {
        // Where a verified package is expected: the data directory plus
        // qx-collector-update-<version>.pkg.
        return dir / ("qx-collector-update-" + version + ".pkg");
    }

    test::TempDir dir;  // the data directory
    test::TempDir trust_dir;
    test::HttpPeer peer;
    test::RecordingInstaller installer;
    SelfUpdateOptions options;
    std::string package;
    // Declared after peer, so peer is already built when this initializer calls peer.url. Moving
    // it above peer would call url on an unbuilt member.
    std::string manifest_url = "  " + peer.url("/m.json") + "\n";  // trimmed when read
};

// An unset variable yields a built-in HTTPS address on the stable channel. A value that is not
// UTF-8 is treated the same as unset.
TEST(UpdateManifestUrl, FromTheEnvironment) {
    {
        test::EnvGuard env("QX_UPDATE_MANIFEST_URL", nullptr);
        auto url = update_manifest_url();
        ASSERT_TRUE(url);
        EXPECT_TRUE(url->starts_with("https://")) << *url;
        EXPECT_TRUE(url->ends_with("/fleet/stable/latest.json")) << *url;
        test::EnvGuard bad("QX_UPDATE_MANIFEST_URL", "https://x.test/\xff");  // not UTF-8: unset
        EXPECT_EQ(update_manifest_url(), url);
    }
    // Surrounding spaces, tabs and newlines are trimmed.
    test::EnvGuard env("QX_UPDATE_MANIFEST_URL", " \thttps://127.0.0.1:9/m.json \n");
    EXPECT_EQ(update_manifest_url(), "https://127.0.0.1:9/m.json");
    test::EnvGuard blank("QX_UPDATE_MANIFEST_URL", " \t ");
    // A value that is only whitespace turns updating off (nullopt), unlike an unset variable,
    // which falls back to the default.
    EXPECT_EQ(update_manifest_url(), std::nullopt);
}

TEST_F(SelfUpdateFixture, ManifestCases) {
    const std::string sha = sha256_hex(package);
    struct Case {
        const char* name;
        std::string manifest;
        int status = 200;
        // "" for success, else the outermost message.
        std::string error;
        // Paths the server was asked for.
        std::vector<std::string> asked;
    };
    // Points the cases show. A missing or non-string version appears as an empty string in the
    // error. The artefact used is a.pkg whatever its place in the document. A broken a.pkg is not
    // passed over for a good b.pkg. The .pkg suffix match is case-sensitive. The digest compare
    // ignores case. A 63-character digest counts as missing. Invalid UTF-8 in a string is
    // tolerated. A plain-http package URL is refused before any request.
    const std::vector<Case> cases{
        {"the commanded version is announced", manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha)), 200, "",
         {"/m.json", "/pkg/app.pkg"}},
        {"another version: nothing downloaded", manifest("1.2.3", entry("app.pkg", "/pkg/app.pkg", sha)), 200,
         "manifest version 1.2.3 does not match the commanded 1.2.4 - racing a publish?", {"/m.json"}},
        {"no version member", R"({"artifacts": {}})", 200,
         "manifest version  does not match the commanded 1.2.4 - racing a publish?", {"/m.json"}},
        {"a version that is no string", R"({"version": 124, "artifacts": {}})", 200,
         "manifest version  does not match the commanded 1.2.4 - racing a publish?", {"/m.json"}},
        {"b.pkg and a.pkg: a.pkg is used",
         manifest("1.2.4", entry("b.pkg", "/pkg/b.pkg", sha) + "," + entry("a.pkg", "/pkg/app.pkg", sha) + "," +
                               entry("a.zip", "/pkg/a.zip", sha)),
         200, "", {"/m.json", "/pkg/app.pkg"}},
        {"only App.PKG", manifest("1.2.4", entry("App.PKG", "/pkg/app.pkg", sha)), 200,
         "no .pkg artefact in the manifest", {"/m.json"}},
        {"artifacts missing", R"({"version": "1.2.4"})", 200, "manifest has no artifacts", {"/m.json"}},
        {"artifacts not an object", R"({"version": "1.2.4", "artifacts": ["app.pkg"]})", 200,
         "manifest has no artifacts", {"/m.json"}},
        {"an upper-case sha256 matches", manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", upper(sha))), 200, "",
         {"/m.json", "/pkg/app.pkg"}},
        {"a 63-character sha256", manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha.substr(1))), 200,
         "artefact entry is missing url or sha256", {"/m.json"}},
        {"the first .pkg is broken: no later one replaces it",
         manifest("1.2.4", R"("a.pkg": {"sha256": ")" + sha + R"("},)" + entry("b.pkg", "/pkg/app.pkg", sha)), 200,
         "artefact entry is missing url or sha256", {"/m.json"}},
        {"an artefact that is no object", manifest("1.2.4", R"("a.pkg": "x")"), 200,
         "artefact entry is missing url or sha256", {"/m.json"}},
        {"manifest 404", "gone", 404, "manifest status", {"/m.json"}},
        {"manifest 500", "{}", 500, "manifest status", {"/m.json"}},
        {"not JSON", "<html>update</html>", 200, "manifest is not JSON", {"/m.json"}},
        {"invalid UTF-8 inside a string is replaced, not refused",
         manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha)).insert(1, "\"note\": \"\xff\",") , 200, "",
         {"/m.json", "/pkg/app.pkg"}},
        {"package 404", manifest("1.2.4", entry("app.pkg", "/pkg/none.pkg", sha)), 200, "pkg status",
         {"/m.json", "/pkg/none.pkg"}},
        {"package over plain http", manifest("1.2.4", R"("app.pkg": {"url": "http://127.0.0.1:9/app.pkg", "sha256": ")" +
                                                          sha + "\"}"),
         200, "download pkg", {"/m.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.clear_requests();
        // The data directory is wiped and recreated for each case, so the emptiness check and the
        // file list see only this case's files.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        peer.script("/m.json", {.status = c.status, .body = c.manifest, .content_type = "application/json"});
        // The recording installer keeps its history across cases, so its counts are compared with
        // the size before the run.
        const auto checked_before = installer.checked().size();
        const auto st = run();
        EXPECT_EQ(peer.paths(), c.asked);
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error().compact();
            // Only the final file remains, so no temporary download is left beside it.
            EXPECT_EQ(qx::test::names_in(dir.path()), std::vector<std::string>{"qx-collector-update-1.2.4.pkg"});
            ASSERT_EQ(installer.checked().size(), checked_before + 1);
            EXPECT_EQ(installer.checked().back().package, final_path());
            // The checker saw the complete, verified bytes at the final path, not a partial file.
            EXPECT_TRUE(installer.checked().back().bytes == package) << "the verified package lay there";
            EXPECT_EQ(installer.installed().back().package, final_path());
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error) << st.error().compact();
            // On any error, nothing is left in the data directory, including partial downloads.
            EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing left in the data directory";
            EXPECT_EQ(installer.checked().size(), checked_before);
        }
    }
}

// The digest does not match, so the download must go somewhere other than the final path. The
// earlier file at that path must survive, and the temporary must be gone.
TEST_F(SelfUpdateFixture, ADigestMismatchLeavesNothingWhereTheInstallerLooks) {
    const std::string wrong = sha256_hex("another package");
    peer.script("/m.json", {.body = manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", wrong))});
    test::put_file(final_path(), "an earlier, verified download");
    const auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("pkg SHA-256 mismatch: manifest {} got {}", wrong, sha256_hex(package)));
    EXPECT_EQ(qx::test::names_in(dir.path()), std::vector<std::string>{"qx-collector-update-1.2.4.pkg"}) << "temp removed";
    EXPECT_EQ(fs::read_file(final_path()).value(), "an earlier, verified download");
    // The installer is never asked to check a package that failed its digest.
    EXPECT_TRUE(installer.checked().empty());
}

// Each installer failure has its own outermost message. When the tool itself failed, its reason is
// kept as the next link in the chain. A refused signature has no cause. In every case, the
// verified package stays at the final path.
TEST_F(SelfUpdateFixture, TheInstallersAnswers) {
    using S = platform::InstallerReply::Status;
    struct Case {
        const char* name;
        platform::InstallerReply check;
        platform::InstallerReply install;
        std::string error;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"signature refused", {S::Refused, {}}, {S::Ok, {}}, "pkg signature check failed - refusing to install", ""},
        {"checker cannot run", {S::Failed, "no such tool"}, {S::Ok, {}}, "pkgutil", "no such tool"},
        {"installer cannot start", {S::Ok, {}}, {S::Failed, "fork failed"}, "spawn installer", "fork failed"},
    };
    // The data directory is not reset between these cases, so each run writes the same verified
    // package again.
    peer.script("/m.json", {.body = manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha256_hex(package)))});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer.check_reply = c.check;
        installer.install_reply = c.install;
        const auto st = run();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error);
        // chain().at(1) is the cause directly under the outermost message.
        if (!c.cause.empty()) EXPECT_EQ(st.error().chain().at(1), c.cause);
        EXPECT_EQ(fs::read_file(final_path()).value(), package) << "the verified package stays";
    }
}

// The size caps are 4096 bytes for the manifest and one byte less than the package for the
// package. The time limits are 700 ms, against scripted delays of 20 s, so each case must be
// stopped by a cap, a limit, a redirect or the trust check.
TEST_F(SelfUpdateFixture, TransferLimits) {
    const std::string sha = sha256_hex(package);
    options.manifest_max_bytes = 4096;
    options.package_max_bytes = package.size() - 1;
    options.manifest_limit = 700ms;
    options.package_limit = 700ms;
    const std::string good = manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha));
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string error;
        std::string cause_has;  // in the compact chain
    };
    const std::vector<Case> cases{
        {"manifest over plain http", [&] { manifest_url = "http://127.0.0.1:9/m.json"; }, "fetch manifest",
         "only https://"},
        {"manifest redirected",
         [&] {
             peer.script("/m.json", {.status = 302, .body = "", .location = peer.url("/elsewhere.json")});
             peer.script("/elsewhere.json", {.body = good});
         },
         "fetch manifest", "redirects are not followed"},
        {"manifest over the size cap", [&] { peer.script("/m.json", {.body = good + std::string(4096, ' ')}); },
         "read manifest", "larger than 4096 bytes"},
        {"manifest over the size cap, chunked",
         [&] { peer.script("/m.json", {.body = good + std::string(4096, ' '), .chunked = true}); }, "read manifest",
         "larger than 4096 bytes"},
        {"manifest too slow", [&] { peer.script("/m.json", {.body = good, .delay = 20s}); }, "fetch manifest", ""},
        {"manifest from a server nobody trusts",
         [&] {
             test::put_file(trust_dir / "other.pem", test::shared_pki().unknown_root.cert_pem);
             options.trust = curl::TrustStore::file((trust_dir / "other.pem").string());
         },
         "fetch manifest", ""},
        {"package redirected",
         [&] {
             peer.script("/m.json", {.body = manifest("1.2.4", entry("app.pkg", "/pkg/moved.pkg", sha))});
             peer.script("/pkg/moved.pkg", {.status = 301, .location = peer.url("/pkg/app.pkg")});
         },
         "download pkg", "redirects are not followed"},
        {"package over the size cap", [&] { peer.script("/m.json", {.body = good}); }, "read pkg",
         fmt::format("larger than {} bytes", package.size() - 1)},
        {"package over the size cap, chunked",
         [&] {
             peer.script("/m.json", {.body = good});
             peer.script("/pkg/app.pkg", {.body = package, .chunked = true});
         },
         "read pkg", fmt::format("larger than {} bytes", package.size() - 1)},
        {"package too slow",
         [&] {
             // Lifts the package cap so that the 20 s delay, not the size, is what ends this
             // transfer.
             options.package_max_bytes = kPackageMaxBytes;
             peer.script("/m.json", {.body = good});
             peer.script("/pkg/app.pkg", {.body = package, .delay = 20s});
         },
         "download pkg", ""},
    };
    // Saved so that a case replacing the trust store is undone before the next case.
    const auto trust = options.trust;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Setups change the URL, the trust store, the package cap and both scripts. All are
        // restored here before each setup runs, so no case inherits another case's changes.
        manifest_url = peer.url("/m.json");
        options.trust = trust;
        options.package_max_bytes = package.size() - 1;
        peer.script("/m.json", {.body = good});
        peer.script("/pkg/app.pkg", {.body = package});
        peer.clear_requests();
        c.setup();
        // A slow answer that the limit did not end would come whole after
        // its 20 s and the update would go on: the error names the step.
        const auto st = run();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.error) << st.error().compact();
        // Where cause_has is empty, find always succeeds, so those cases check only the outermost
        // message.
        EXPECT_NE(st.error().compact().find(c.cause_has), std::string::npos) << st.error().compact();
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no package, no temporary";
        EXPECT_TRUE(installer.checked().empty());
        const auto asked = peer.paths();
        // The redirect target is never requested, so neither the 302 nor the 301 was followed.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "/elsewhere.json"), 0) << "no redirect followed";
    }
}

// The version becomes part of the package's file name. A version containing "../" is refused
// before any request is made and before anything is written.
TEST_F(SelfUpdateFixture, RefusesWithoutAnAddressOrWithAnOddVersion) {
    manifest_url = " \t ";
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "self-update disabled (QX_UPDATE_MANIFEST_URL is empty)");
    manifest_url = peer.url("/m.json");
    st = run("../1.2.4");
    ASSERT_FALSE(st);
    EXPECT_TRUE(peer.paths().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SelfUpdateFixture, TheTaskLogsItsFailure) {
    test::LogCapture logs;
    peer.script("/m.json", {.body = manifest("1.2.3", "")});
    {
        test::EnvGuard env("QX_UPDATE_MANIFEST_URL", manifest_url.c_str());
        // run_self_update reports through the log rather than a return value. The failure line's
        // error field is the outermost message of the failed run.
        run_self_update({}, dir.path(), "1.2.4", options);
    }
    auto seen = logs.with_message("Self-update failed - the running version is untouched");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, "WARN");
    EXPECT_EQ(seen[0].target, "qx_collector::update");
    EXPECT_EQ(seen[0].field("event"), "collector.update_failed");
    EXPECT_EQ(seen[0].field("version"), "1.2.4");
    EXPECT_EQ(seen[0].field("error"), "manifest version 1.2.3 does not match the commanded 1.2.4 - racing a publish?");

    // The same capture is reused, so it is cleared to leave only the successful run's lines.
    logs.clear();
    peer.script("/m.json", {.body = manifest("1.2.4", entry("app.pkg", "/pkg/app.pkg", sha256_hex(package)))});
    {
        test::EnvGuard env("QX_UPDATE_MANIFEST_URL", manifest_url.c_str());
        run_self_update({}, dir.path(), "1.2.4", options);
    }
    // A successful run logs the applying line once and does not log the failure line.
    EXPECT_TRUE(logs.with_message("Self-update failed - the running version is untouched").empty());
    auto applying = logs.with_message(
        "Verified update downloaded - handing to the installer (the daemon restarts underneath us)");
    ASSERT_EQ(applying.size(), 1u);
    EXPECT_EQ(applying[0].level, "INFO");
    EXPECT_EQ(applying[0].field("event"), "collector.update_applying");
    EXPECT_EQ(applying[0].field("version"), "1.2.4");
}

// The peer answers only after 90 s, and the manifest limit is 100 s. Only stopping the tasks can
// end the transfer early.
TEST_F(SelfUpdateFixture, StoppingTheTasksAbandonsTheTransfer) {
    test::LogCapture logs;
    // The answer would come after 90 s: stopping well before that ended
    // the transfer (the bounds are room for a loaded machine).
    peer.script("/m.json", {.body = manifest("1.2.4", ""), .delay = 90s});
    options.manifest_limit = 100s;
    test::EnvGuard env("QX_UPDATE_MANIFEST_URL", manifest_url.c_str());
    const auto start = std::chrono::steady_clock::now();
    {
        SelfUpdateTasks tasks;
        // The wait lasts until the request has reached the peer, so the tasks are destroyed in the
        // middle of the transfer.
        tasks.start(dir.path(), "1.2.4", options);
        (void)test::eventually([&] { return !peer.paths().empty(); }, 30s);
    }
    // Taking less than 45 s shows the scope's end did not wait for the 90 s answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
    auto seen = logs.with_message("Self-update failed - the running version is untouched");
    ASSERT_EQ(seen.size(), 1u);
    // The abandoned transfer is logged as a failure at the fetch step.
    EXPECT_EQ(seen[0].field("error"), "fetch manifest");
}

}  // namespace
}  // namespace qx::collector
