/*
 * Exercises the collector's enrolment identity handling: finding the four certificate files under
 * a data directory, keeping or regenerating a persisted device id, and writing and strictly
 * reading the enrolled record as JSON. It also covers merging that record with local settings and
 * detecting a new enrolment written while a daemon runs. Most tests build their files in a fresh
 * temporary directory through put, so no test sees another's files. The last test takes one stamp
 * at the start and replays its cases in sequence, each acting on the files the previous one left.
 */
#include "collector/enrolment/identity.hpp"

#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

namespace stdfs = std::filesystem;

// Parent directories are created first so nested paths such as certs/ca.crt can be written into an
// empty directory. Binary mode keeps bytes like "\xff\xfe" exactly as given.
void put(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The read result is dereferenced unchecked, so get is only used on files a test expects to exist.
std::string get(const stdfs::path& p) { return *fs::read_file(p); }

TEST(LocateIdentityFiles, NeedsAllFour) {
    const char* names[] = {"collector.crt", "collector.key.enc", "ca.crt", "transport-root.crt"};
    // missing = -1 leaves no file out, and 0 to 3 each omit one name, so five fresh directories
    // show that only the complete set of four is found.
    for (int missing = -1; missing < 4; ++missing) {
        test::TempDir dir;
        for (int i = 0; i < 4; ++i)
            if (i != missing) put(dir / "certs" / names[i], "x");
        auto found = locate_identity_files(dir.path());
        EXPECT_EQ(found.has_value(), missing == -1) << "missing " << missing;
        if (found) {
            EXPECT_EQ(found->collector_crt, dir / "certs/collector.crt");
            EXPECT_EQ(found->collector_key_enc, dir / "certs/collector.key.enc");
            EXPECT_EQ(found->ca_crt, dir / "certs/ca.crt");
            EXPECT_EQ(found->transport_root_crt, dir / "certs/transport-root.crt");
        }
    }
}

// The file carries leading spaces and a trailing newline. The loader returns the trimmed id but
// leaves the file's bytes untouched.
TEST(DeviceId, KeepsTrimmedIdentityWithoutRewriting) {
    test::TempDir dir;
    put(dir / "device.id", "  0b5c7d0e-1111-4222-8333-444455556666\n");
    auto id = load_or_create_device_id(dir.path());
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, "0b5c7d0e-1111-4222-8333-444455556666");
    EXPECT_EQ(get(dir / "device.id"), "  0b5c7d0e-1111-4222-8333-444455556666\n");
}

TEST(DeviceId, ReplacesMissingBlankOrInvalidFile) {
    // Lowercase version-4 UUID: the third group starts with 4, and the fourth starts with 8, 9, a
    // or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Four unusable sources: no file at all (nullptr), an empty file, whitespace only, and bytes
    // that are not valid UTF-8.
    for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t", "\xff\xfe"}) {
        test::TempDir dir;
        if (content) put(dir / "device.id", content);
        auto id = load_or_create_device_id(dir.path());
        ASSERT_TRUE(id.ok());
        EXPECT_TRUE(std::regex_match(*id, uuid4)) << *id;
        // The written file holds only the id, with no trailing newline.
        EXPECT_EQ(get(dir / "device.id"), *id);  // exactly the 36 characters
        // Loading again returns the same id, so a generated id is persisted rather than remade on
        // each call.
        EXPECT_EQ(*load_or_create_device_id(dir.path()), *id);
    }
}

TEST(DeviceId, UnwritableDirectoryNamesTheFile) {
    test::TempDir dir;
    // The directory does not exist, so writing device.id there must fail.
    auto id = load_or_create_device_id(dir / "no-such-dir");
    ASSERT_FALSE(id.ok());
    // The chain runs from the outermost context down. At least three entries are required, but
    // only the first two are pinned: the general failure, then the write naming the full path.
    const auto& chain = id.error().chain();
    ASSERT_GE(chain.size(), 3u);
    EXPECT_EQ(chain[0], "Failed to load or generate device identity");
    EXPECT_EQ(chain[1], "Failed to write " + (dir / "no-such-dir/device.id").string());
}

TEST(TokenId, TextBeforeFirstDot) {
    struct Case {
        const char* token;
        const char* id;
    } cases[] = {{"abc.def.ghi", "abc"}, {"whole", "whole"}, {".lead", ""}, {"", ""}, {"a.", "a"}};
    for (const auto& c : cases) EXPECT_EQ(token_id(c.token), c.id) << c.token;
}

TEST(EnrolledConfig, WritesExactPrettyJson) {
    // Positional fields are collector_id, poll_interval, stream_url, enrolled_via_token_id and
    // server_url, matching the key order of the expected text. The absent token id is written as
    // null, with two-space indent and no trailing newline.
    EnrolledConfig cfg{"c-42", 15, "https://fleet.test:9443", std::nullopt, "https://fleet.test"};
    auto text = serialize_enrolled_config(cfg);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n"
              "  \"collector_id\": \"c-42\",\n"
              "  \"poll_interval\": 15,\n"
              "  \"stream_url\": \"https://fleet.test:9443\",\n"
              "  \"enrolled_via_token_id\": null,\n"
              "  \"server_url\": \"https://fleet.test\"\n"
              "}");
    // Parsing the written text must give back a struct equal to the original.
    auto back = parse_enrolled_config(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, cfg);
}

TEST(EnrolledConfig, WriterRefusesInvalidUtf8) {
    // "\xff" is never valid UTF-8, and "\xc3" starts a two-byte sequence that is cut off, so
    // either field alone makes writing fail.
    EXPECT_FALSE(serialize_enrolled_config({"c\xff", 1, {}, {}, {}}).ok());
    EXPECT_FALSE(serialize_enrolled_config({"c", 1, "u\xc3", {}, {}}).ok());
}

TEST(EnrolledConfig, ReaderAcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        const char* expect_error;  // a part of the message when refused
    } cases[] = {
        {R"({"poll_interval": 5, "extra": [1], "collector_id": "c"})", true, ""},
        {R"({"collector_id": "c", "poll_interval": 0, "stream_url": null})", true, ""},
        {R"({"collector_id": "c"})", false, "poll_interval"},
        {R"({"poll_interval": 1})", false, "collector_id"},
        {R"({"collector_id": "c", "poll_interval": -1})", false, "poll_interval"},
        {R"({"collector_id": "c", "poll_interval": 1.5})", false, "poll_interval"},
        {R"({"collector_id": 7, "poll_interval": 1})", false, "collector_id"},
        {R"({"collector_id": "c", "poll_interval": 1, "server_url": 3})", false, "server_url"},
        {R"({"collector_id": "c", "collector_id": "d", "poll_interval": 1})", false, "duplicate"},
        {R"({"collector_id": "c", "poll_interval": 1} x)", false, ""},
        {R"([1, 2])", false, "struct EnrolledConfig"},
    };
    // Key order is free and unknown keys are ignored. poll_interval must be a non-negative integer
    // (0 is accepted), and the string fields must be strings or null where optional. Duplicate
    // keys, trailing text and a non-object top level are refused.
    for (const auto& c : cases) {
        auto r = parse_enrolled_config(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        // An empty expect_error is found at position 0, so those cases only check that parsing
        // failed.
        if (!r.ok()) EXPECT_NE(r.error().compact().find(c.expect_error), std::string::npos) << r.error().compact();
    }
}

TEST(EnrolledConfig, NullStreamUrlRoundTripsAsNull) {
    auto r = parse_enrolled_config(R"({"collector_id":"c","poll_interval":3,"stream_url":null,"server_url":"s"})");
    ASSERT_TRUE(r.ok());
    // An explicit null and an absent key both parse to an empty optional.
    EXPECT_FALSE(r->stream_url);
    EXPECT_FALSE(r->enrolled_via_token_id);
    // The writer emits null for the empty stream_url rather than dropping the key.
    EXPECT_NE(serialize_enrolled_config(*r)->find("\"stream_url\": null"), std::string::npos);
}

TEST(LoadEnrolledConfig, MissingReadableAndMalformed) {
    test::TempDir dir;
    // A missing enrolled.json is not an error; it yields ok with no value, which callers can tell
    // apart from a failure.
    auto none = load_enrolled_config(dir.path());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // stream_url and server_url are absent here, and that alone does not refuse the record.
    put(dir / "enrolled.json", R"({"collector_id":"c-1","poll_interval":30,"enrolled_via_token_id":"tok"})");
    auto some = load_enrolled_config(dir.path());
    ASSERT_TRUE(some.ok());
    ASSERT_TRUE(some->has_value());
    EXPECT_EQ((*some)->collector_id, "c-1");
    EXPECT_EQ((*some)->poll_interval, 30u);
    EXPECT_EQ((*some)->enrolled_via_token_id, "tok");

    put(dir / "enrolled.json", R"({"collector_id":"c-1"})");
    auto bad = load_enrolled_config(dir.path());
    ASSERT_FALSE(bad.ok());
    // The top-level message names only the file, not its directory.
    EXPECT_EQ(bad.error().message(), "Failed to parse enrolled.json");

    stdfs::remove(dir / "enrolled.json");
    // A directory in place of the file makes the read itself fail. That gives a read error with
    // the full path rather than "not enrolled" or a parse error.
    stdfs::create_directory(dir / "enrolled.json");  // exists but cannot be read as a file
    auto unreadable = load_enrolled_config(dir.path());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "Failed to read " + (dir / "enrolled.json").string());
}

}  // namespace
}  // namespace qx::collector

namespace qx::collector {
namespace {

TEST(CheckEnrolledIdentity, NeedsEnrolledJson) {
    // The paths are derived from the directory name alone; nothing under /var/qx is touched or
    // needs to exist.
    auto paths = identity_paths("/var/qx");
    auto missing = check_enrolled_identity("/var/qx", paths, std::nullopt);
    ASSERT_FALSE(missing.ok());
    // /var/qx is not named as the service's data directory is: no command
    // removes anything in it, and the words say so.
    EXPECT_EQ(missing.error().message(), "Certificates exist but enrolled.json is missing from /var/qx.");
    EXPECT_EQ(missing.error().compact().find("rm -rf"), std::string::npos) << missing.error().compact();
    EXPECT_NE(missing.error().compact().find("No command is given for it"), std::string::npos)
        << missing.error().compact();
    // With a record present, the result pairs the identity paths (first) with the record (second).
    auto ok = check_enrolled_identity("/var/qx", paths, EnrolledConfig{"c-1", 5, {}, {}, {}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->second.collector_id, "c-1");
    EXPECT_EQ(ok->first.ca_crt, paths.ca_crt);
}

// {10,false,30} gives 30 because the enrolled value wins. {10,false,0} gives 10 because zero falls
// back to local. A pinned local value is kept whatever was enrolled.
TEST(ChoosePollInterval, EnrolledUnlessZeroOrPinned) {
    struct Case {
        uint64_t local;
        bool pinned;
        uint64_t enrolled;
        uint64_t want;
    } cases[] = {{10, false, 30, 30}, {10, false, 0, 10}, {10, true, 30, 10}, {7, true, 0, 7}};
    for (const auto& c : cases) {
        Config config;
        config.poll_interval_secs = c.local;
        config.poll_interval_pinned = c.pinned;
        EXPECT_EQ(choose_poll_interval(config, {"c", c.enrolled, {}, {}, {}}), c.want);
    }
}

TEST(ChooseStreamUrl, FirstNonBlank) {
    struct Case {
        std::optional<std::string> var;
        std::optional<std::string> enrolled;
        std::string want;
    } cases[] = {
        {" https://a:1 ", "https://b:2", "https://a:1"},
        {"   ", " https://b:2\n", "https://b:2"},
        {{}, "", "https://localhost:9443"},
        {{}, {}, "https://localhost:9443"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_stream_url(c.var, {"c", 1, c.enrolled, {}, {}}), c.want);
}

// A daemon looks for an identity written in place of the one it started
// with: the record renamed into place counts once it loads and every
// identity file is there.
TEST(EnrolmentStamp, ANewRecordCountsOnceTheWholeIdentityIsThere) {
    test::TempDir dir;
    const std::filesystem::path data = dir / "data";
    // The fixture writes the certificate files, so the stamp below sees a complete identity.
    test::write_identity_fixture(data);
    test::put_file(data / "enrolled.json", R"({"collector_id":"c-old","poll_interval":0})");
    const auto at_start = enrolment_stamp(data);
    ASSERT_TRUE(at_start);
    // Written as an enrolment writes it: a new file renamed into place.
    auto renamed_in = [&](const std::string& text) {
        test::put_file(data / "enrolled.json.new", text);
        std::filesystem::rename(data / "enrolled.json.new", data / "enrolled.json");
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> found;  // the new record's collector id
    } cases[] = {
        {"untouched", [] {}, std::nullopt},
        {"the record gone", [&] { std::filesystem::remove(data / "enrolled.json"); }, std::nullopt},
        {"a record that does not parse", [&] { renamed_in("{"); }, std::nullopt},
        {"a new record, a certificate still missing",
         [&] {
             renamed_in(R"({"collector_id":"c-new","poll_interval":0})");
             std::filesystem::rename(data / "certs/ca.crt", data / "ca.crt.aside");
         },
         std::nullopt},
        {"the whole new identity",
         [&] { std::filesystem::rename(data / "ca.crt.aside", data / "certs/ca.crt"); }, "c-new"},
        {"a re-enrolment that keeps the collector id", [&] { renamed_in(R"({"collector_id":"c-old","poll_interval":0})"); },
         "c-old"},
    };
    // The cases must run in this order. The certificate set aside in the fourth case is restored
    // in the fifth, and the last rewrites the record with text identical to the original yet still
    // counts as new.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // A change is only reported when the record parses and every identity file is present.
        // Removal, a malformed record, or a missing certificate all give nothing.
        const auto found = new_enrolment_since(at_start, data);
        EXPECT_EQ(found ? std::optional<std::string>(found->collector_id) : std::nullopt, c.found);
    }
    // A stamp taken after the last change belongs to the current record, so nothing is newer than
    // it.
    EXPECT_FALSE(new_enrolment_since(enrolment_stamp(data), data)) << "the stamp taken now is the record's own";
}

}  // namespace
}  // namespace qx::collector
