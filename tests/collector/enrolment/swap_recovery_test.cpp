/*
 * Tests start-up clean-up of the collector data directory: recovery from an identity swap or
 * renewal that was killed part-way, and removal of partial update downloads. Each swap case lays
 * out files and hard links as an interrupted run would leave them, runs
 * recover_interrupted_identity_swap, and compares every file under the directory with the expected
 * result: the old identity (O), the new one (N), or a renewed pair (R). The expected side depends
 * on how far the killed run got, as each case records. The returned list must be non-empty exactly
 * when recovery changed the directory.
 */
#include "collector/enrolment/swap_recovery.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/fleet/self_update.hpp"
#include "core/fs.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

// Every regular file under `dir`, hidden ones included, with its bytes.

// A step that lays out the state a killed run left: a file with content, or
// a second name (hard link) for a file already laid.
struct Lay {
    std::string path;
    std::string content;        // for a file
    // Empty means lay a plain file with content; otherwise make path a hard link to this already
    // laid name.
    std::string link_to = {};   // for a link: the existing name
};
Lay file(std::string path, std::string content) { return {std::move(path), std::move(content)}; }
Lay link(std::string path, std::string to) { return {std::move(path), {}, std::move(to)}; }

using Files = std::map<std::string, std::string>;

// The whole old identity (O) or the whole new one (N).
Files identity(const std::string& tag) {
    // Five files tagged with the identity, e.g. identity("O") maps certs/collector.crt to "O-crt".
    return {{"certs/collector.crt", tag + "-crt"},
            {"certs/collector.key.enc", tag + "-key"},
            {"certs/ca.crt", tag + "-ca"},
            {"certs/transport-root.crt", tag + "-root"},
            {"enrolled.json", tag + "-enrolled"}};
}
// Map order makes the files laid in sorted path order.
std::vector<Lay> lay(const Files& files) {
    std::vector<Lay> out;
    for (const auto& [p, c] : files) out.push_back(file(p, c));
    return out;
}
// The fold expression appends each further vector to a, in argument order.
template <typename... More>
std::vector<Lay> join(std::vector<Lay> a, const More&... more) {
    (a.insert(a.end(), more.begin(), more.end()), ...);
    return a;
}

// Names as an enrolment makes them.
const std::string crt_staged = "certs/.collector.crt.enrol-0a1b2c3d", crt_old = "certs/.collector.crt.old-1a2b3c4d";
const std::string key_staged = "certs/.collector.key.enc.enrol-0b1c2d3e", key_old = "certs/.collector.key.enc.old-1b2c3d4e";
const std::string ca_staged = "certs/.ca.crt.enrol-0c1d2e3f", ca_old = "certs/.ca.crt.old-1c2d3e4f";
const std::string root_staged = "certs/.transport-root.crt.enrol-0d1e2f30", root_old = "certs/.transport-root.crt.old-1d2e3f40";
const std::string enrolled_staged = ".enrolled.json.enrol-0e1f2031", enrolled_old = ".enrolled.json.old-1e1f2041";

TEST(SwapRecovery, LeftoversOfAKilledReplacement) {
    const Files O = identity("O"), N = identity("N");
    const std::vector<Lay> all_staged = {file(crt_staged, "N-crt"), file(key_staged, "N-key"), file(ca_staged, "N-ca"),
                                         file(root_staged, "N-root"), file(enrolled_staged, "N-enrolled")};
    struct Case {
        const char* name;
        std::vector<Lay> before;
        Files after;
    };
    const Case cases[] = {
        {"nothing left over", lay(O), O},
        {"killed while staging", join(lay(O), std::vector{file(crt_staged, "N-crt"), file(key_staged, "N-k")}), O},
        {"killed while staging the first file of a first enrolment", {file(crt_staged, "N-c")}, {}},
        {"killed while linking the old files",
         join(lay(O), all_staged,
              std::vector{link(crt_old, "certs/collector.crt"), link(key_old, "certs/collector.key.enc")}),
         O},
        {"killed after the second rename",
         {file("certs/collector.crt", "N-crt"), file("certs/collector.key.enc", "N-key"), file(crt_old, "O-crt"),
          file(key_old, "O-key"), file("certs/ca.crt", "O-ca"), link(ca_old, "certs/ca.crt"),
          file("certs/transport-root.crt", "O-root"), link(root_old, "certs/transport-root.crt"),
          file("enrolled.json", "O-enrolled"), link(enrolled_old, "enrolled.json"), file(ca_staged, "N-ca"),
          file(root_staged, "N-root"), file(enrolled_staged, "N-enrolled")},
         N},
        {"killed after the first rename of a first enrolment",
         {file("certs/collector.crt", "N-crt"), file(key_staged, "N-key"), file(ca_staged, "N-ca"),
          file(root_staged, "N-root"), file(enrolled_staged, "N-enrolled")},
         N},
        {"killed after every rename, before the links went",
         join(lay(N), std::vector{file(crt_old, "O-crt"), file(key_old, "O-key"), file(ca_old, "O-ca"),
                                  file(root_old, "O-root"), file(enrolled_old, "O-enrolled")}),
         N},
        {"killed while removing the links",
         join(lay(N), std::vector{file(root_old, "O-root"), file(enrolled_old, "O-enrolled")}), N},
        // The third rename failed; the first old file is back, the second not yet.
        {"killed while undoing a failed swap",
         {file("certs/collector.crt", "O-crt"), file("certs/collector.key.enc", "N-key"), file(key_old, "O-key"),
          file("certs/ca.crt", "O-ca"), link(ca_old, "certs/ca.crt"), file("certs/transport-root.crt", "O-root"),
          link(root_old, "certs/transport-root.crt"), file("enrolled.json", "O-enrolled"),
          link(enrolled_old, "enrolled.json"), file(ca_staged, "N-ca"), file(root_staged, "N-root"),
          file(enrolled_staged, "N-enrolled")},
         O},
        {"a renewal killed before its renames",
         join(lay(O), std::vector{file("certs/collector.crt.new", "R-crt"), file("certs/collector.key.enc.new", "R-key")}),
         O},
        {"a renewal killed while writing its certificate",
         join(lay(O), std::vector{file("certs/collector.crt.new", "R-")}), O},
        {"a renewal killed between its renames",
         {file("certs/collector.crt", "R-crt"), file("certs/collector.key.enc", "O-key"),
          file("certs/collector.key.enc.new", "R-key"), file("certs/ca.crt", "O-ca"),
          file("certs/transport-root.crt", "O-root"), file("enrolled.json", "O-enrolled")},
         {{"certs/collector.crt", "R-crt"}, {"certs/collector.key.enc", "R-key"}, {"certs/ca.crt", "O-ca"},
          {"certs/transport-root.crt", "O-root"}, {"enrolled.json", "O-enrolled"}}},
        {"names of other files are left alone",
         join(lay(O), std::vector{file("certs/.collector.crt.enrol-XYZ", "x"), file("certs/notes.old-0a1b2c3d", "y"),
                                  file(".status.json.enrol-0a1b2c3d", "z"), file("certs/deny-list.json", "d")}),
         [&] {
             // Foreign names (a non-hex suffix, a name that is not part of the identity, an
             // unrelated file) survive unchanged next to O.
             Files f = O;
             f["certs/.collector.crt.enrol-XYZ"] = "x";
             f["certs/notes.old-0a1b2c3d"] = "y";
             f[".status.json.enrol-0a1b2c3d"] = "z";
             f["certs/deny-list.json"] = "d";
             return f;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Created up front so links and files can be made under certs/ directly.
        stdfs::create_directories(dir / "certs");
        for (const Lay& l : c.before) {
            // ::link gives both names the same inode, as a run that links the old files would; a
            // failed link stops the case.
            if (l.link_to.empty()) test::put_file(dir / l.path, l.content);
            else ASSERT_EQ(::link((dir / l.link_to).c_str(), (dir / l.path).c_str()), 0) << l.path;
        }
        // Taken before recovery: whether the laid-out directory differs from the expected result
        // at all.
        const bool anything = test::files_under(dir.path()) != c.after;
        const auto done = recover_interrupted_identity_swap(dir.path());
        EXPECT_EQ(test::files_under(dir.path()), c.after);
        // Recovery reports actions exactly when it had something to change.
        EXPECT_EQ(done.empty(), !anything);
    }
}

// A directory carrying a staged file's name is neither removed nor reported.
TEST(SwapRecovery, ADirectoryUnderALeftoverNameIsLeftAlone) {
    test::TempDir dir;
    stdfs::create_directories(dir / "certs" / ".collector.crt.enrol-0a1b2c3d");
    EXPECT_TRUE(recover_interrupted_identity_swap(dir.path()).empty());
    EXPECT_TRUE(stdfs::is_directory(dir / "certs" / ".collector.crt.enrol-0a1b2c3d"));
}

// Only files named qx-collector-update-<version>.pkg plus a dot and exactly six letters or digits,
// the suffix mkostemp adds, are deleted; a dash, five or seven characters, another prefix, or no
// suffix keeps the file.
TEST(PackageLeftovers, OnlyPartialDownloadsGo) {
    test::TempDir dir;
    const std::vector<std::string> gone = {"qx-collector-update-1.2.3.pkg.a1B2c3", "qx-collector-update-2.0.pkg.ZZZZZZ"};
    const std::vector<std::string> kept = {
        "qx-collector-update-1.2.3.pkg",         // a finished download
        "qx-collector-update-1.2.3.pkg.a1B2c",   // not mkostemp's six characters
        "qx-collector-update-1.2.3.pkg.a1B2c3d",
        "qx-collector-update-1.2.3.pkg.a1-2c3",
        "other-1.2.3.pkg.a1B2c3",                 // not ours
        "collector.db",
    };
    for (const auto& n : gone) test::put_file(dir / n, "partial");
    for (const auto& n : kept) test::put_file(dir / n, "keep");
    // The name matches the pattern, but a directory must be left alone.
    stdfs::create_directories(dir / "qx-collector-update-9.pkg.zzzzzz");
    const auto removed = remove_package_leftovers(dir.path());
    std::vector<stdfs::path> want;
    for (const auto& n : gone) want.push_back(dir / n);
    // Sorted because remove_package_leftovers is expected to return its removed paths in sorted
    // order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    for (const auto& n : gone) EXPECT_FALSE(stdfs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(stdfs::exists(dir / n)) << n;
    EXPECT_TRUE(stdfs::is_directory(dir / "qx-collector-update-9.pkg.zzzzzz"));
}

}  // namespace
}  // namespace qx::collector
