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
#include "core/sync.hpp"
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
            EXPECT_NE(outcome->find("Failed to read " + path.string() + ": not a regular file"), std::string::npos)
                << *outcome;
        }
    }
}

}  // namespace
}  // namespace qx::collector
