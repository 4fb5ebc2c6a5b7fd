// The files the daemon reads back from its data directory, each replaced by
// something that is not what it should be: a FIFO (which a plain read would
// wait on for ever), a directory, or a file past the reader's cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "collector/state/status_snapshot.hpp"
#include "collector/enrolment/deny_list_store.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/location/location.hpp"
#include "collector/state/local_status.hpp"
#include "collector/state/onboard_setting.hpp"
#include "core/keys/dek.hpp"
#include "core/sync.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

enum class Kind { Fifo, Directory, Oversized };

const char* name_of(Kind k) {
    return k == Kind::Fifo ? "a FIFO" : k == Kind::Directory ? "a directory" : "a file past the cap";
}

// Puts `kind` at `path`; an oversized file is sparse, one byte past `cap`.
void plant(const stdfs::path& path, Kind kind, size_t cap) {
    stdfs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Kind::Directory: stdfs::create_directory(path); break;
        case Kind::Oversized: {
            test::put_file(path, "{");
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cap + 1)), 0);
            break;
        }
    }
}

// Runs `read` on a thread of its own. A reader still busy after the bound is
// one stuck on the FIFO, and the answer is nothing: so that the thread can
// be joined, the FIFO is then opened at both ends here (which lets an open
// for reading or for writing go on), the writing end closed at once (the
// reader sees the end) and the reading end only once the thread is done
// (a write into it then neither waits nor fails).
std::optional<std::string> run_bounded(const std::function<std::string()>& read, const stdfs::path& path) {
    std::string outcome;
    Latch done;
    std::thread t([&] {
        outcome = read();
        done.raise();
    });
    const bool ended = done.wait_for(std::stop_token{}, 20s);
    if (!ended) {
        const int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (const int wr = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); wr >= 0) ::close(wr);
        t.join();
        if (rd >= 0) ::close(rd);
        return std::nullopt;
    }
    t.join();
    return outcome;
}

template <typename T>
std::string error_or(const Result<T>& r, const std::string& ok) {
    return r ? ok : r.error().compact();
}

TEST(DataFiles, ReadAsBoundedRegularFiles) {
    struct Reader {
        const char* file;  // under the data directory
        size_t cap;
        std::function<std::string(const stdfs::path& data_dir)> read;
        // An error naming the file is the answer (else the reader's "nothing").
        bool errs;
        std::string nothing = {};
    };
    const Reader readers[] = {
        {"enrolled.json", kEnrolledConfigMaxBytes,
         [](const stdfs::path& d) { return error_or(load_enrolled_config(d), "read"); }, true},
        {"status.json", kStatusSnapshotMaxBytes,
         [](const stdfs::path& d) { return read_status_snapshot(d) ? "read" : "none"; }, false, "none"},
        {"location.json", kLocationOverrideMaxBytes,
         [](const stdfs::path& d) { return load_location_override(d) ? "read" : "none"; }, false, "none"},
        {"local_status.json", kRemoteSettingMaxBytes,
         [](const stdfs::path& d) { return load_remote_setting(d) ? "read" : "none"; }, false, "none"},
        {"certs/deny-list.json", kDenyListMaxBytes,
         [](const stdfs::path& d) {
             const auto list = load_deny_list(d / "certs");
             return fmt::format("version {} revoked {}", list.version, list.revoked_fingerprints.size());
         },
         false, "version 0 revoked 0"},
        {"certs/deny-list-floor", kDenyListFloorMaxBytes,
         [](const stdfs::path& d) { return fmt::format("floor {}", load_deny_list(d / "certs").floor); }, false,
         "floor 0"},
    };
    for (const Reader& r : readers) {
        for (Kind kind : {Kind::Fifo, Kind::Directory, Kind::Oversized}) {
            SCOPED_TRACE(fmt::format("{} as {}", r.file, name_of(kind)));
            test::TempDir dir;
            const stdfs::path path = dir / r.file;
            plant(path, kind, r.cap);
            const auto outcome = run_bounded([&] { return r.read(dir.path()); }, path);
            ASSERT_TRUE(outcome) << "the reader still waited on the FIFO after 20 s";
            if (!r.errs) {
                EXPECT_EQ(*outcome, r.nothing);
                continue;
            }
            EXPECT_NE(outcome->find("Failed to read " + path.string()), std::string::npos) << *outcome;
            const std::string why =
                kind == Kind::Oversized ? fmt::format("larger than {} bytes", r.cap) : "not a regular file";
            EXPECT_NE(outcome->find(why), std::string::npos) << *outcome;
        }
    }
}

TEST(DataFiles, DeviceIdIsNeitherWaitedOnNorWrittenThrough) {
    for (Kind kind : {Kind::Fifo, Kind::Directory, Kind::Oversized}) {
        SCOPED_TRACE(name_of(kind));
        test::TempDir dir;
        const stdfs::path path = dir / "device.id";
        plant(path, kind, kDeviceIdMaxBytes);
        const auto outcome = run_bounded([&] { return error_or(load_or_create_device_id(dir.path()), "new id"); }, path);
        ASSERT_TRUE(outcome) << "the reader still waited on the FIFO after 20 s";
        if (kind == Kind::Oversized) {
            // A regular file that cannot hold an id is replaced like a blank one.
            EXPECT_EQ(*outcome, "new id");
            EXPECT_EQ(stdfs::file_size(path), 36u);
        } else {
            EXPECT_NE(outcome->find("Failed to read " + path.string() + ": " + name_of(kind) + ", not a regular file"),
                      std::string::npos)
                << *outcome;
        }
    }
}

// How a link where a file or folder of the collector's belongs is refused.
const std::string kDataFileLinkRefused =
    "a symbolic link, which is not followed here: put the file itself in its place, or remove the link";
const std::string kDataFolderLinkRefused =
    "is a symbolic link, which is not followed here: put the folder itself in its place, or remove the link";

// A link at device.id, whatever it leads to, is named and left as it is:
// the file it leads to is neither read as the device's id (to be sent to
// the fleet at enrolment) nor written, whether small enough to pass for an
// id or too large to be one; nor is a file made where a dangling one leads.
TEST(DataFiles, DeviceIdBehindALinkIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> target;  // nothing: the link dangles
    };
    const Case cases[] = {
        {"a small file", "root-secret-that-looks-like-an-id\n"},
        {"a file too large for an id", std::string(5000, 'r')},
        {"no file", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const stdfs::path data = dir / "data", target = dir / "elsewhere";
        stdfs::create_directories(data);
        if (c.target) test::put_file(target, *c.target);
        stdfs::create_symlink(target, data / "device.id");
        auto id = load_or_create_device_id(data);
        ASSERT_FALSE(id.ok()) << *id;
        EXPECT_EQ(id.error().compact(), "Failed to load or generate device identity: Failed to read " +
                                            (data / "device.id").string() + ": " + kDataFileLinkRefused);
        EXPECT_TRUE(stdfs::is_symlink(data / "device.id"));
        if (c.target) EXPECT_EQ(test::read_text(target), *c.target);
        else EXPECT_FALSE(stdfs::exists(target));
    }
}

// A new device id is put in place whole, by a rename: a file there before
// (blank, as a write cut short leaves it) is replaced, not written in place,
// so that a reader holding it sees its old text and the name the new one.
TEST(DataFiles, NewDeviceIdReplacesTheFileWhole) {
    test::TempDir dir;
    test::put_file(dir / "device.id", " \n");
    const int held = ::open((dir / "device.id").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const mode_t old_umask = ::umask(022);
    auto id = load_or_create_device_id(dir.path());
    ::umask(old_umask);
    ASSERT_TRUE(id.ok()) << id.error().compact();
    EXPECT_EQ(test::read_text(dir / "device.id"), *id);
    char buf[8] = {};
    EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::string(buf, 2), " \n");
    ::close(held);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "device.id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1)
        << "no staged file left";
    auto again = load_or_create_device_id(dir.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
}

// The files of the data directory that are never a link: each reader, given
// a link where its file belongs (or where the certificates' folder belongs)
// leading to a file it would read whole, reads nothing through it.
TEST(DataFiles, ReadersFollowNoLink) {
    test::EnvGuard file_key("QX_DEK_KEYSTORE", nullptr);
    struct Reader {
        const char* link;  // under the data directory, to the same name in a whole data directory
        std::function<std::string(const stdfs::path& data_dir)> read;
        std::string refused;  // the reader's answer to the link
        std::string whole = "read";  // its answer to the file the link leads to
    };
    const Reader readers[] = {
        {"enrolled.json", [](const stdfs::path& d) { return error_or(load_enrolled_config(d), "read"); },
         "Failed to read {data}/enrolled.json: {link}"},
        {"status.json", [](const stdfs::path& d) { return read_status_snapshot(d) ? "read" : "none"; }, "none"},
        {"location.json", [](const stdfs::path& d) { return load_location_override(d) ? "read" : "none"; }, "none"},
        {"local_status.json", [](const stdfs::path& d) { return load_remote_setting(d) ? "read" : "none"; }, "none"},
        {"certs/collector.crt",
         [](const stdfs::path& d) { return error_or(read_identity_cert_file(d, DataFile::CollectorCrt), "read"); },
         "Failed to read {data}/certs/collector.crt: {link}"},
        {"certs",
         [](const stdfs::path& d) { return error_or(read_identity_cert_file(d, DataFile::CaCrt), "read"); },
         "Failed to read {data}/certs/ca.crt: {data}/certs {folder link}"},
        {"certs/collector.key.enc",
         [](const stdfs::path& d) {
             auto dek = decode_dek(test::kFixtureDekHex);
             return error_or(load_collector_key(d, *dek), "read");
         },
         "read collector key: Failed to read {data}/certs/collector.key.enc: {link}"},
        {"dek.key",
         [](const stdfs::path& d) {
             return error_or(read_dek(data_file_path(d, DataFile::Dek), *os_dek_keystore()), "read");
         },
         "Failed to read DEK from {data}/dek.key: {link}"},
        {"certs/deny-list-floor",
         [](const stdfs::path& d) { return fmt::format("floor {}", load_deny_list(d / "certs").floor); }, "floor 0",
         "floor 7"},
    };
    test::TempDir dir;
    const stdfs::path whole = dir / "whole";
    test::write_identity_fixture(whole);
    test::put_file(whole / "enrolled.json", R"({"collector_id": "c-1", "poll_interval": 60})");
    test::put_file(whole / "status.json", serialize_status_snapshot(StatusSnapshot{}));
    ASSERT_TRUE(save_location_override(whole, LocationSource{location::Off{}}).ok());
    test::put_file(whole / "local_status.json", local_status_json(RemoteSetting{true, "0.0.0.0:9210", "Site"}));
    test::put_file(whole / "certs/deny-list-floor", "7\n");
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.link);
        ASSERT_EQ(r.read(whole), r.whole) << "the file the link leads to is one the reader takes";
        const stdfs::path data = dir / "data";
        stdfs::remove_all(data);
        stdfs::create_directories((data / r.link).parent_path());
        stdfs::create_symlink(whole / r.link, data / r.link);
        std::string want = r.refused;
        for (const auto& [mark, text] : {std::pair<std::string, std::string>{"{data}", data.string()},
                                         {"{link}", kDataFileLinkRefused},
                                         {"{folder link}", kDataFolderLinkRefused}})
            for (size_t at; (at = want.find(mark)) != std::string::npos;) want.replace(at, mark.size(), text);
        EXPECT_EQ(r.read(data), want);
    }
}

TEST(DataFiles, AbsoluteStorePath) {
    const stdfs::path cwd = stdfs::current_path();
    EXPECT_EQ(absolute_store_path(""), stdfs::path());
    EXPECT_EQ(absolute_store_path("/var/qx/./collector.db"), stdfs::path("/var/qx/collector.db"));
    EXPECT_EQ(absolute_store_path("store/collector.db"), cwd / "store" / "collector.db");
    EXPECT_EQ(absolute_store_path("/var/qx/link/../collector.db"), stdfs::path("/var/qx/link/../collector.db"));
}

}  // namespace
}  // namespace qx::collector
