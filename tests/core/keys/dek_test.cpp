#include "core/keys/dek.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/staged_file.hpp"
#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "tests/support/log_child.hpp"
#include "tests/support/process_maps.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx {
namespace {

using ReplyStatus = DekKeystore::Reply::Status;

using ScopedEnv = test::EnvGuard;

// An in-memory keystore whose answers a test can break.
class FakeKeystore : public DekKeystore {
public:
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::optional<ReplyStatus> read_fails;   // OpenFailed or Failed for every read
    std::optional<ReplyStatus> write_fails;  // OpenFailed or Failed for every write
    bool write_stores_other = false;    // the keystore keeps something else than it was given
    int reads = 0, writes = 0;
    std::set<std::string> accounts;

    Reply read(const std::string& service, const std::string& account) override {
        ++reads;
        accounts.insert(account);
        Reply r;
        if (read_fails) {
            r.status = *read_fails;
            r.error = "no session bus";
            return r;
        }
        auto it = items.find({service, account});
        if (it == items.end()) {
            r.status = ReplyStatus::Absent;
            return r;
        }
        r.status = ReplyStatus::Ok;
        r.secret = SecretString(std::string_view(it->second));
        return r;
    }
    Reply write(const std::string& service, const std::string& account, std::string_view secret) override {
        ++writes;
        accounts.insert(account);
        Reply r;
        if (write_fails) {
            r.status = *write_fails;
            r.error = "collection is locked";
            return r;
        }
        items[{service, account}] = write_stores_other ? std::string(64, 'f') : std::string(secret);
        r.status = ReplyStatus::Ok;
        return r;
    }

    std::optional<std::string> stored(const std::filesystem::path& dek_path) const {
        auto it = items.find({std::string(kDekKeystoreService), dek_keystore_account(dek_path)});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
};

constexpr std::string_view kKeyA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view kKeyB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& p) { return *fs::read_file(p); }

bool is_lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

using test::mode_of;

TEST(DekMode, ChosenByExactValue) {
    struct Case {
        std::optional<std::string_view> value;
        DekMode mode;
    };
    const Case cases[] = {
        {"shred", DekMode::Shred},   {" shred", DekMode::File},   {"shred\n", DekMode::File},
        {"Shred", DekMode::File},    {"SHRED", DekMode::File},    {"true", DekMode::Keep},
        {"TRUE", DekMode::Keep},     {" Yes ", DekMode::Keep},    {"1", DekMode::Keep},
        {"\t1\n", DekMode::Keep},    {"yEs", DekMode::Keep},      {"0", DekMode::File},
        {"false", DekMode::File},    {"on", DekMode::File},       {"", DekMode::File},
        {std::nullopt, DekMode::File}, {"yes please", DekMode::File}, {"11", DekMode::File},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dek_mode_from(c.value), c.mode) << (c.value ? std::string(*c.value) : "<unset>");
}

TEST(DekMode, ReadFromTheEnvironmentOnEveryCall) {
    test::TempDir dir;
    FakeKeystore ks;
    {
        ScopedEnv env("QX_DEK_KEYSTORE", "Shred");  // not shred: file mode, keystore untouched
        ASSERT_TRUE(load_or_create_dek(dir / "dek.key", ks).ok());
        EXPECT_EQ(ks.reads + ks.writes, 0);
    }
    {
        ScopedEnv env("QX_DEK_KEYSTORE", " yes ");
        ASSERT_TRUE(load_or_create_dek(dir / "dek.key", ks).ok());
        EXPECT_GT(ks.reads, 0);
    }
}

TEST(DekFile, CreatedOnFirstUseOwnerOnly) {
    test::TempDir dir;
    FakeKeystore ks;
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    const auto path = dir / "a" / "b" / "dek.key";  // missing parents are made
    // Even with a umask that lets everybody read new files, the key file is
    // owner-only from its creation on.
    mode_t old_umask = ::umask(0);
    auto key = load_or_create_dek(path, ks);
    ::umask(old_umask);
    ASSERT_TRUE(key.ok()) << key.error().compact();
    EXPECT_EQ(key->size(), 64u);
    EXPECT_TRUE(is_lower_hex(key->view()));
    EXPECT_EQ(read_text(path), key->view());  // no newline
    EXPECT_EQ(mode_of(path), 0600u);
    // Only the key file is left in the directory (no temporary).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(ks.reads + ks.writes, 0);

    auto again = load_or_create_dek(path, ks);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->view(), key->view());
}

TEST(DekFile, ContentsChecked) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    struct Case {
        std::string content;
        bool loads;
        std::string decode_error;  // when it loads: decode_dek's error, empty when it decodes
    };
    const std::string hex64(kKeyA);
    std::string upper = hex64;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {hex64, true, ""},
        {hex64 + "\n", true, ""},
        {" \t" + hex64 + "\r\n", true, ""},
        {upper, true, ""},
        {std::string(64, 'z'), true, "DEK is not valid hex"},
        {hex64.substr(1), false, ""},
        {hex64 + "0", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        FakeKeystore ks;
        const auto path = dir / "dek.key";
        write_text(path, c.content);
        auto key = load_or_create_dek(path, ks);
        ASSERT_EQ(key.ok(), c.loads) << c.content;
        if (!c.loads) {
            EXPECT_EQ(key.error().message(),
                      "DEK from " + path.string() +
                          (c.content.empty() ? " is empty" : " has an invalid length") +
                          " (expected 64 hex characters): restore it from a backup. Only where nothing was made "
                          "with it yet (no store, no identity) remove it instead, and a new key is made");
            EXPECT_EQ(read_text(path), c.content);  // a bad file is never replaced
            continue;
        }
        auto dek = decode_dek(key->view());
        if (c.decode_error.empty()) EXPECT_TRUE(dek.ok()) << c.content;
        else EXPECT_EQ(dek.error().message(), c.decode_error);
    }
}

TEST(DekFile, UnreadableFileFails) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    test::TempDir dir;
    FakeKeystore ks;
    std::filesystem::create_directory(dir / "dek.key");  // exists, cannot be read as a file
    auto key = load_or_create_dek(dir / "dek.key", ks);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "Failed to read DEK from " + (dir / "dek.key").string());
    EXPECT_EQ(key.error().chain().size(), 2u);

    // Past its cap: refused before it is read.
    write_text(dir / "big.key", std::string(kDekFileMaxBytes + 1, 'a'));
    auto big = load_or_create_dek(dir / "big.key", ks);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().compact(), fmt::format("Failed to read DEK from {}: larger than {} bytes",
                                                 (dir / "big.key").string(), kDekFileMaxBytes));

    write_text(dir / "bad.key", std::string(64, '\xff'));
    auto bad = load_or_create_dek(dir / "bad.key", ks);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to read DEK from " + (dir / "bad.key").string());
}

TEST(DekFile, ParentThatCannotBeMadeFails) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    test::TempDir dir;
    FakeKeystore ks;
    write_text(dir / "file", "x");  // a file where the directory should go
    auto key = load_or_create_dek(dir / "file" / "sub" / "dek.key", ks);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "Failed to create directory " + (dir / "file" / "sub").string());
}

// Several processes starting at once on a fresh data directory must all end
// up with the one key that is on disk.
TEST(DekFile, RacingCreatorsAgreeOnOneKey) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    constexpr int kRounds = 20, kProcs = 4;
    for (int round = 0; round < kRounds; ++round) {
        test::TempDir dir;
        const auto path = dir / "data" / "dek.key";
        int go[2], out[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(out), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) ::_exit(3);  // wait until the parent closes the pipe
                FakeKeystore ks;
                auto key = load_or_create_dek(path, ks);
                std::string line = key.ok() ? std::string(key->view()) : "error: " + key.error().compact();
                line.resize(128, ' ');
                if (::write(out[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
                ::_exit(0);
            }
            kids.push_back(pid);
        }
        ::close(go[0]);
        ::close(out[1]);
        ::close(go[1]);  // start them all
        std::set<std::string> keys;
        std::array<char, 128> buf;
        for (int i = 0; i < kProcs; ++i) {
            size_t got = 0;
            while (got < buf.size()) {
                ssize_t n = ::read(out[0], buf.data() + got, buf.size() - got);
                ASSERT_GT(n, 0);
                got += static_cast<size_t>(n);
            }
            std::string line(buf.data(), buf.size());
            line.erase(line.find_last_not_of(' ') + 1);
            keys.insert(line);
        }
        ::close(out[0]);
        for (pid_t pid : kids) {
            int st = 0;
            ::waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        ASSERT_EQ(keys.size(), 1u) << "round " << round << ": " << *keys.begin() << " / " << *keys.rbegin();
        EXPECT_EQ(*keys.begin(), read_text(path));
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

// A staged key file that a crash left behind (it may hold a key) is swept
// by the next start that writes the key, as every staged file is.
TEST(DekFile, LeftoverOfAnInterruptedWriteIsSwept) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    test::TempDir dir;
    FakeKeystore ks;
    const auto leftover = dir / fs::staged_name(kDekFileName, fs::kStageTag, 0x1a2b3c4d);
    write_text(leftover, kKeyB);
    auto key = load_or_create_dek(dir / kDekFileName, ks);
    ASSERT_TRUE(key.ok()) << key.error().compact();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(read_text(dir / kDekFileName), key->view());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
              1);
}

// dek.key is never a link: whatever one there leads to (a file holding a
// key, a name where a key would be made), it is neither read as the key
// nor written through, and is named.
TEST(DekFile, LinkAtItsNameIsNeitherReadNorWritten) {
    ScopedEnv env("QX_DEK_KEYSTORE", nullptr);
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case& c : {Case{"to a file holding a key", true}, Case{"to no file yet", false}}) {
        for (MissingDek missing : {MissingDek::Create, MissingDek::Refuse}) {
            SCOPED_TRACE(
                fmt::format("{}, {}", c.name, missing == MissingDek::Create ? "made if missing" : "never made"));
            test::TempDir dir;
            FakeKeystore ks;
            const auto target = dir / "elsewhere.key";
            if (c.target_exists) write_text(target, kKeyA);
            const auto path = dir / "data" / kDekFileName;
            std::filesystem::create_directories(path.parent_path());
            std::filesystem::create_symlink(target, path);
            auto key = load_or_create_dek(path, ks, missing);
            ASSERT_FALSE(key.ok()) << key->view();
            EXPECT_EQ(key.error().compact(),
                      "Failed to read DEK from " + path.string() +
                          ": a symbolic link, which is not followed here: put the file itself in its place, or "
                          "remove the link");
            EXPECT_TRUE(std::filesystem::is_symlink(path));
            EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
            if (c.target_exists) EXPECT_EQ(read_text(target), kKeyA);
            auto read = read_dek(path, ks);
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().compact(), key.error().compact());
        }
    }
}

TEST(DekKeystore, MigratesTheFileKey) {
    struct Case {
        const char* mode;
        bool file_kept;
    };
    for (Case c : {Case{"1", true}, Case{"shred", false}}) {
        ScopedEnv env("QX_DEK_KEYSTORE", c.mode);
        test::TempDir dir;
        FakeKeystore ks;
        const auto path = dir / "dek.key";
        write_text(path, std::string(kKeyA) + "\n");
        auto key = load_or_create_dek(path, ks);
        ASSERT_TRUE(key.ok()) << key.error().compact();
        EXPECT_EQ(key->view(), kKeyA);
        EXPECT_EQ(ks.stored(path), std::string(kKeyA));
        EXPECT_EQ(std::filesystem::exists(path), c.file_kept) << c.mode;
        EXPECT_EQ(ks.reads, 2);  // the lookup and the read-back

        // The next start takes the keystore's copy and leaves the file alone.
        if (c.file_kept) write_text(path, kKeyB);
        auto next = load_or_create_dek(path, ks);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next->view(), kKeyA);
        EXPECT_EQ(ks.writes, 1);
        if (c.file_kept) EXPECT_EQ(read_text(path), kKeyB);
    }
}

TEST(DekKeystore, KeyAlreadyStoredLeavesFileInShredMode) {
    ScopedEnv env("QX_DEK_KEYSTORE", "shred");
    test::TempDir dir;
    FakeKeystore ks;
    const auto path = dir / "dek.key";
    ks.items[{std::string(kDekKeystoreService), dek_keystore_account(path)}] = "  " + std::string(kKeyA) + "\n";
    write_text(path, kKeyB);
    auto key = load_or_create_dek(path, ks);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->view(), kKeyA);  // trimmed
    EXPECT_EQ(read_text(path), kKeyB);
    EXPECT_EQ(ks.writes, 0);
}

TEST(DekKeystore, GeneratedKeyNeverWrittenToFile) {
    for (const char* mode : {"true", "shred"}) {
        ScopedEnv env("QX_DEK_KEYSTORE", mode);
        test::TempDir dir;
        FakeKeystore ks;
        const auto path = dir / "dek.key";
        auto key = load_or_create_dek(path, ks);
        ASSERT_TRUE(key.ok());
        EXPECT_TRUE(is_lower_hex(key->view()));
        EXPECT_EQ(ks.stored(path), std::string(key->view()));
        EXPECT_FALSE(std::filesystem::exists(path)) << mode;
    }
}

TEST(DekKeystore, UnavailableFallsBackToFile) {
    for (const char* mode : {"yes", "shred"}) {
        for (ReplyStatus fail : {ReplyStatus::OpenFailed, ReplyStatus::Failed}) {
            ScopedEnv env("QX_DEK_KEYSTORE", mode);
            test::TempDir dir;
            FakeKeystore ks;
            ks.read_fails = fail;
            const auto path = dir / "dek.key";
            auto key = load_or_create_dek(path, ks);
            ASSERT_TRUE(key.ok()) << mode;
            EXPECT_EQ(read_text(path), key->view());
            EXPECT_EQ(mode_of(path), 0600u);
            EXPECT_EQ(ks.writes, 0);
            // An existing file is used as it is, in shred mode too.
            auto again = load_or_create_dek(path, ks);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again->view(), key->view());
            EXPECT_TRUE(std::filesystem::exists(path));
        }
    }
}

TEST(DekKeystore, FailuresLeaveEverythingAsItWas) {
    ScopedEnv env("QX_DEK_KEYSTORE", "shred");
    const std::string stored_bad_length = std::string(kKeyA.substr(1)) + "  ";
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // keystore content before the call
        std::optional<ReplyStatus> write_fails;
        bool write_stores_other;
        std::vector<std::string> chain;  // {"<path>"} is replaced by the DEK path
    };
    const Case cases[] = {
        {"wrong length in keystore", stored_bad_length, std::nullopt, false,
         {"DEK from <path> has an invalid length (expected 64 hex characters)"}},
        {"entry cannot be opened", std::nullopt, ReplyStatus::OpenFailed, false,
         {"Failed to store the DEK in the OS keystore", "Failed to open OS keystore entry", "collection is locked"}},
        {"write refused", std::nullopt, ReplyStatus::Failed, false,
         {"Failed to store the DEK in the OS keystore", "OS keystore write failed: collection is locked"}},
        {"read-back differs", std::nullopt, std::nullopt, true,
         {"DEK keystore round-trip verification failed — refusing to proceed"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        FakeKeystore ks;
        const auto path = dir / "dek.key";
        write_text(path, kKeyB);
        if (c.stored) ks.items[{std::string(kDekKeystoreService), dek_keystore_account(path)}] = *c.stored;
        ks.write_fails = c.write_fails;
        ks.write_stores_other = c.write_stores_other;
        auto key = load_or_create_dek(path, ks);
        ASSERT_FALSE(key.ok()) << c.name;
        std::vector<std::string> want = c.chain;
        for (auto& m : want)
            if (auto at = m.find("<path>"); at != std::string::npos) m.replace(at, 6, path.string());
        EXPECT_EQ(key.error().chain(), want) << c.name;
        EXPECT_EQ(read_text(path), kKeyB) << c.name;  // the file is never removed on failure
        if (c.stored) EXPECT_EQ(ks.stored(path), *c.stored) << c.name;  // and a bad entry is not replaced
    }
}

// Every name under `dir` with its content, to show that a call wrote nothing.
std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
    return out;
}

// Where a key is kept and where it is not, in each mode: read_dek finds it,
// or says where it looked; load_or_create_dek told to refuse says the same
// instead of making a key. Neither writes a file or the keystore, and a
// file key found while the keystore has none is not moved by read_dek.
TEST(DekLookup, FindsOrNamesWhereItLooked) {
    enum class Keystore { Absent, Holds, OpenFails, ReadFails };
    struct Case {
        const char* name;
        const char* mode;  // QX_DEK_KEYSTORE; nullptr: unset
        Keystore keystore;
        bool file;
        std::string_view key;  // found; empty: none
        std::string error;     // none found; "<path>", "<account>" replaced
    };
    const std::string absent = "No DEK found: <path> does not exist";
    const Case cases[] = {
        {"file mode, a file", nullptr, Keystore::Absent, true, kKeyB, ""},
        {"file mode, none", nullptr, Keystore::Absent, false, "", absent},
        {"file mode ignores the keystore", "0", Keystore::Holds, false, "", absent},
        {"keep mode, in the keystore", "1", Keystore::Holds, true, kKeyA, ""},
        {"shred mode, in the keystore only", "shred", Keystore::Holds, false, kKeyA, ""},
        {"keep mode, a file not yet moved", "yes", Keystore::Absent, true, kKeyB, ""},
        {"shred mode, a file not yet moved", "shred", Keystore::Absent, true, kKeyB, ""},
        {"keep mode, none", "true", Keystore::Absent, false, "",
         "No DEK found: the OS keystore has no entry for service quarvel-fleet-dek and account <account>, and "
         "<path> does not exist"},
        {"keystore unreachable, a file", "shred", Keystore::OpenFails, true, kKeyB, ""},
        {"keystore unreachable, none", "shred", Keystore::OpenFails, false, "",
         "No DEK found: <path> does not exist, and the OS keystore, where the key may be kept, is unavailable: "
         "Failed to open OS keystore entry: no session bus"},
        {"keystore failing, none", "1", Keystore::ReadFails, false, "",
         "No DEK found: <path> does not exist, and the OS keystore, where the key may be kept, is unavailable: "
         "OS keystore read failed: no session bus"},
    };
    for (const Case& c : cases) {
        for (bool refuse : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (refuse ? ", load_or_create_dek refusing" : ", read_dek"));
            ScopedEnv env("QX_DEK_KEYSTORE", c.mode);
            test::TempDir dir;
            const auto path = dir / "data" / "dek.key";
            if (c.file) {
                std::filesystem::create_directories(path.parent_path());
                write_text(path, kKeyB);
            }
            FakeKeystore ks;
            const std::string account = dek_keystore_account(path);
            if (c.keystore == Keystore::Holds) ks.items[{std::string(kDekKeystoreService), account}] = kKeyA;
            if (c.keystore == Keystore::OpenFails) ks.read_fails = ReplyStatus::OpenFailed;
            if (c.keystore == Keystore::ReadFails) ks.read_fails = ReplyStatus::Failed;
            const auto before = tree(dir.path());

            auto key = refuse ? load_or_create_dek(path, ks, MissingDek::Refuse) : read_dek(path, ks);
            if (c.key.empty()) {
                ASSERT_FALSE(key.ok());
                std::string want = c.error;
                for (auto [from, to] : {std::pair<std::string, std::string>{"<path>", path.string()},
                                        {"<account>", account}})
                    if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
                EXPECT_EQ(key.error().chain(), std::vector<std::string>{want});
                EXPECT_EQ(key.error().kind(), ErrorKind::NotFound);
            } else {
                ASSERT_TRUE(key.ok()) << key.error().compact();
                EXPECT_EQ(key->view(), c.key);
            }
            // Only load_or_create_dek moves a file key into the keystore.
            const bool moved = refuse && c.file && c.keystore == Keystore::Absent && c.mode &&
                               dek_mode_from(c.mode) != DekMode::File;
            EXPECT_EQ(ks.writes, moved ? 1 : 0);
            if (!moved || dek_mode_from(c.mode) != DekMode::Shred) EXPECT_EQ(tree(dir.path()), before);
        }
    }
}

// Told to make one, load_or_create_dek still makes a key where none is found.
TEST(DekLookup, MadeWhereAllowed) {
    for (const char* mode : {"", "1"}) {
        ScopedEnv env("QX_DEK_KEYSTORE", mode);
        test::TempDir dir;
        FakeKeystore ks;
        auto key = load_or_create_dek(dir / "dek.key", ks, MissingDek::Create);
        ASSERT_TRUE(key.ok()) << key.error().compact();
        EXPECT_TRUE(is_lower_hex(key->view())) << mode;
        auto again = read_dek(dir / "dek.key", ks);
        ASSERT_TRUE(again.ok()) << again.error().compact();
        EXPECT_EQ(again->view(), key->view()) << mode;
    }
}

TEST(DekKeystore, AccountIsTheCanonicalPath) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_directory_symlink(dir / "data", dir / "link");
    const std::string canonical = (std::filesystem::canonical(dir / "data") / "dek.key").string();

    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string relative = dek_keystore_account("data/dek.key");
    const std::string dotted = dek_keystore_account("./link/../data/dek.key");
    std::filesystem::current_path(cwd);

    EXPECT_EQ(dek_keystore_account(dir / "data" / "dek.key"), canonical);
    EXPECT_EQ(dek_keystore_account(dir / "link" / "dek.key"), canonical);
    EXPECT_EQ(relative, canonical);
    EXPECT_EQ(dotted, canonical);
    // A directory that does not exist yet: the path as given.
    EXPECT_EQ(dek_keystore_account(dir / "missing" / "dek.key"), (dir / "missing" / "dek.key").string());
    EXPECT_EQ(dek_keystore_account("dek.key"), "dek.key");
    // Invalid UTF-8 in the name is replaced.
    EXPECT_EQ(dek_keystore_account(dir / "missing" / "d\xff.key"),
              (dir / "missing").string() + "/d\xEF\xBF\xBD.key");

    // load_or_create_dek uses that account under the fixed service.
    ScopedEnv env("QX_DEK_KEYSTORE", "1");
    FakeKeystore ks;
    ASSERT_TRUE(load_or_create_dek(dir / "link" / "dek.key", ks).ok());
    EXPECT_EQ(ks.accounts, std::set<std::string>{canonical});
    EXPECT_TRUE(ks.stored(dir / "data" / "dek.key").has_value());
}

TEST(DecodeDek, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> error;  // empty: decodes
    };
    std::string upper(kKeyA);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string key(kKeyA);
    const Case cases[] = {
        {key, {}},
        {upper, {}},
        {"\n " + key + " \t", {}},
        {key.substr(1), {"DEK is not valid hex", "odd number of digits"}},
        {key.substr(0, 5) + "g" + key.substr(6), {"DEK is not valid hex", "invalid character 'g' at position 5"}},
        {key.substr(0, 62), {"DEK must be 32 bytes"}},
        {key + "00", {"DEK must be 32 bytes"}},
        {"", {"DEK must be 32 bytes"}},
    };
    for (const Case& c : cases) {
        auto dek = decode_dek(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(dek.ok()) << c.text;
            const uint8_t want[4] = {0x00, 0x11, 0x22, 0x33};
            EXPECT_EQ(std::memcmp(dek->data(), want, 4), 0);
            EXPECT_EQ(dek->data()[31], 0xff);
        } else {
            ASSERT_FALSE(dek.ok()) << c.text;
            EXPECT_EQ(dek.error().chain(), c.error) << c.text;
        }
    }
}

// What each path through the keystore modes logs: target, level, message
// and fields, byte for byte, and nothing else under the target.
TEST(DekLog, EventsOfEachPath) {
    struct Line {
        const char* level;
        const char* message;
        const char* error = nullptr;  // the one field beside the message
    };
    const Line loaded{"INFO", "DEK loaded from the OS keystore"};
    const Line migrating{"INFO", "Migrating the existing DEK into the OS keystore"};
    const Line generating{"INFO", "Generating a new DEK in the OS keystore"};
    const Line removed{"INFO",
                       "DEK file removed \u2014 the key now lives only in the OS keystore (back up the keystore)"};
    const Line retained{"WARN",
                        "DEK is in the OS keystore but the cleartext dek.key file is retained as a fallback; "
                        "set QX_DEK_KEYSTORE=shred to remove it for full at-rest protection"};
    const char* unavailable =
        "OS keystore unavailable \u2014 using the dek.key file (expected on a headless Linux server)";
    struct Case {
        const char* name;
        const char* mode;
        bool file;
        bool stored;
        std::optional<ReplyStatus> read_fails;
        std::vector<Line> want;
    };
    const Case cases[] = {
        {"keep, file migrated", "yes", true, false, std::nullopt, {migrating, retained}},
        {"shred, file migrated", "shred", true, false, std::nullopt, {migrating, removed}},
        {"keep, new key", "1", false, false, std::nullopt, {generating}},
        {"shred, new key", "shred", false, false, std::nullopt, {generating}},
        {"keep, stored key", "true", true, true, std::nullopt, {loaded}},
        {"shred, stored key, file left", "shred", true, true, std::nullopt, {loaded}},
        {"keystore read fails", "shred", true, false, ReplyStatus::Failed,
         {{"WARN", unavailable, "OS keystore read failed: no session bus"}}},
        {"keystore cannot be opened", "yes", false, false, ReplyStatus::OpenFailed,
         {{"WARN", unavailable, "Failed to open OS keystore entry: no session bus"}}},
        {"file mode", "no", true, false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto path = dir / "dek.key";
        if (c.file) write_text(path, kKeyB);
        auto r = test::run_child(
            [&] {
                log::LogSettings s;
                s.filter = "info";
                s.format = log::LogFormat::Json;
                log::init_logging(s);
                FakeKeystore ks;
                ks.read_fails = c.read_fails;
                if (c.stored) ks.items[{std::string(kDekKeystoreService), dek_keystore_account(path)}] = kKeyA;
                return load_or_create_dek(path, ks).ok() ? 0 : 1;
            },
            {{"QX_DEK_KEYSTORE", c.mode}});
        ASSERT_TRUE(r.exited) << c.name;
        ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;

        std::vector<json::Value> lines;
        size_t pos = 0;
        while (pos < r.err.size()) {
            size_t nl = r.err.find('\n', pos);
            if (nl == std::string::npos) nl = r.err.size();
            auto line = json::parse_strict(std::string_view(r.err).substr(pos, nl - pos));
            if (line.ok() && line->value("target", "") == "qx_core::dek") lines.push_back(std::move(*line));
            pos = nl + 1;
        }
        ASSERT_EQ(lines.size(), c.want.size()) << c.name << "\n" << r.err;
        for (size_t i = 0; i < lines.size(); ++i) {
            const Line& w = c.want[i];
            std::vector<std::string> keys;
            for (const auto& [key, value] : lines[i].items()) keys.push_back(key);
            std::vector<std::string> want_keys = {"timestamp", "level", "target"};
            if (w.error) want_keys.push_back("error");
            want_keys.push_back("message");
            EXPECT_EQ(keys, want_keys) << c.name;
            EXPECT_EQ(lines[i]["level"], w.level) << c.name;
            EXPECT_EQ(lines[i]["message"], w.message) << c.name;
            if (w.error) EXPECT_EQ(lines[i]["error"], w.error) << c.name;
        }
    }
}

TEST(DekSecretService, NoSessionBusIsUnavailable) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qx-test-bus");
    ScopedEnv display("DISPLAY", nullptr);
    auto ks = os_dek_keystore();
    auto r = ks->read(std::string(kDekKeystoreService), "/nonexistent/dek.key");
    EXPECT_EQ(r.status, ReplyStatus::OpenFailed);
    EXPECT_FALSE(r.error.empty());

    // Which the keystore modes turn into the file.
    ScopedEnv env("QX_DEK_KEYSTORE", "shred");
    test::TempDir dir;
    auto key = load_or_create_dek(dir / "dek.key", *ks);
    ASSERT_TRUE(key.ok()) << key.error().compact();
    EXPECT_EQ(read_text(dir / "dek.key"), key->view());
}

// The body runs in a child process of this test, inside a private session
// bus with a fresh GNOME keyring in a temporary home (see the test below).
void secret_service_body() {
    // libsecret is opened by the keystore's first call, not before.
    EXPECT_FALSE(test::library_mapped("libsecret-1.so"));
    auto ks = os_dek_keystore();
    test::TempDir dir;
    const auto path = dir / "dek.key";
    ASSERT_EQ(ks->read(std::string(kDekKeystoreService), dek_keystore_account(path)).status, ReplyStatus::Absent);
    EXPECT_TRUE(test::library_mapped("libsecret-1.so"));

    // Keep mode, nothing anywhere: a new key in the keystore only.
    {
        ScopedEnv env("QX_DEK_KEYSTORE", "true");
        auto key = load_or_create_dek(path, *ks);
        ASSERT_TRUE(key.ok()) << key.error().compact();
        EXPECT_FALSE(std::filesystem::exists(path));
        auto again = load_or_create_dek(path, *ks);
        ASSERT_TRUE(again.ok()) << again.error().compact();
        EXPECT_EQ(again->view(), key->view());
        // Another client of the Secret Service sees the entry under the
        // service and the canonical path.
        if (auto seen = test::command_output({"secret-tool", "lookup", "service", "quarvel-fleet-dek", "account",
                                              dek_keystore_account(path)}))
            EXPECT_EQ(*seen, key->view());
    }
    // Shred mode with a file: migrated, read back, the file removed.
    {
        ScopedEnv env("QX_DEK_KEYSTORE", "shred");
        const auto other = dir / "sub" / "dek.key";
        std::filesystem::create_directories(other.parent_path());
        write_text(other, std::string(kKeyB) + "\n");
        auto key = load_or_create_dek(other, *ks);
        ASSERT_TRUE(key.ok()) << key.error().compact();
        EXPECT_EQ(key->view(), kKeyB);
        EXPECT_FALSE(std::filesystem::exists(other));
        auto r = ks->read(std::string(kDekKeystoreService), dek_keystore_account(other));
        ASSERT_EQ(r.status, ReplyStatus::Ok);
        EXPECT_EQ(r.secret.view(), kKeyB);
    }
}

TEST(DekSecretService, RealSecretService) {
    if (std::getenv("QX_TEST_SECRET_SERVICE_CHILD")) {
        secret_service_body();
        return;
    }
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"})
        if (!test::find_program(tool))
            GTEST_SKIP() << tool << " is not installed (packages dbus, gnome-keyring)";

    test::TempDir home;
    for (const char* sub : {"run", "data", "config", "cache"}) std::filesystem::create_directory(home / sub);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    const std::string h = home.path().string();
    // A private session bus; on it a keyring daemon whose login keyring is
    // created and unlocked with a throw-away password read from its input;
    // then this same test in "child" mode. Exit 77: the keyring did not start.
    const std::string cmd =
        "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME='" + h + "' XDG_RUNTIME_DIR='" + h +
        "/run' XDG_DATA_HOME='" + h + "/data' XDG_CONFIG_HOME='" + h + "/config' XDG_CACHE_HOME='" + h +
        "/cache' QX_TEST_SECRET_SERVICE_CHILD=1 timeout 90 dbus-run-session -- sh -c '"
        "printf qx-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77; "
        "exec \"$0\" --gtest_filter=DekSecretService.RealSecretService' '" +
        std::string(exe) + "' > '" + h + "/out.txt' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string output = read_text(home / "out.txt");
    ASSERT_TRUE(WIFEXITED(rc)) << output;
    if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "gnome-keyring-daemon did not start:\n" << output;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace qx
