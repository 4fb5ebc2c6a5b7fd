// What the status report says of a damaged store, a card failing reads, a move
// aside cut short and the stores moved aside, run in process.
#include "collector/commands/status_command.hpp"
#include "collector/service/run_record.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/json.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "collector/store_care/store_salvage.hpp"
#include "core/store/brownout_vfs.hpp"
#include "collector/store_care/row_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/text.hpp"
#include "source/host/host.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fault_fs.hpp"
#include "tests/support/file_stamps.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/store_pages.hpp"
#include "tests/support/status_failure.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/terminal_payloads.hpp"
#include "tests/collector/commands/status_command_fixture.hpp"

namespace qx::collector {
namespace {

using namespace status_tests;

// A store with a damaged page: what cannot be counted or read is shown
// failed with its cause, never as 0 samples, and the damage is said with
// what the daemon does with it, from the store's own check (the one
// holding the store, or the next one started): damage in an index alone
// is mended, any other moves the store aside and what reads of it is
// carried. Nobody is sent to move by hand what the daemon handles, and the
// report is no failure of the command (exit 0).
TEST_F(StatusTest, ADamagedStoreIsSaidWithWhatTheDaemonDoesWithIt) {
    const std::string moves = "moves it aside with its -wal and -shm, starts a new store in its place and carries "
                              "into it what still reads of it";
    const struct {
        const char* name;
        const char* page;  // the table or index whose root page is damaged
        std::string step;
        std::string does;
    } cases[] = {
        {"a table", "host_metrics", "move_and_carry", moves},
        {"an index", "idx_metrics_unique", "mend_index",
         "builds its index idx_metrics_unique (of host_metrics) again from its table, and nothing is lost"},
    };
    for (const auto& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held by a daemon" : ", no daemon"));
            std::filesystem::remove_all(data_);
            enrol();
            store_rows();
            test::damage_table_page(config_.db_path, c.page, kKey);
            std::optional<StoreClaim> claim;
            if (held) {
                auto taken = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
                ASSERT_TRUE(taken && *taken);
                claim = std::move(*taken);
            }
            auto [code, text] = run(false);
            EXPECT_EQ(code, 0) << text;
            EXPECT_NE(text.find("\n  host         unreadable — the store is damaged: database disk image is "
                                "malformed\n  damaged       " + config_.db_path +
                                " is damaged (database disk image is malformed); once " +
                                (held ? "the daemon holding it" : "the daemon is started and") +
                                " meets the damage, it " + c.does + "\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("samples"), std::string::npos) << text;
            EXPECT_EQ(text.find("move it aside"), std::string::npos) << text;
            auto [json_code, json_text] = run(true);
            EXPECT_EQ(json_code, 0);
            auto v = json::parse_strict(json_text);
            ASSERT_TRUE(v.ok()) << json_text;
            EXPECT_TRUE((*v)["domains"][0]["samples"].is_null()) << json_text;
            EXPECT_EQ((*v)["domains"][0]["error"], "the store is damaged: database disk image is malformed");
            EXPECT_EQ((*v)["store_damage"], config_.db_path + " is damaged (database disk image is malformed)");
            EXPECT_EQ((*v)["store_care"]["step"], c.step) << json_text;
            EXPECT_EQ((*v)["store_care"]["words"], c.does) << json_text;
        }
    }
}

// The data directory on a card that fails when a test says (the tests'
// fault file system), enrolled, its store holding rows; the command's
// patience with the card as it has it.
class StatusOnACard : public StatusTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "card");
        std::filesystem::create_directories(data_);
        card_ = std::make_unique<test::FaultFs>(dir_ / "card", data_);
        if (auto why = card_->start()) GTEST_SKIP() << *why;
        enrol();
        store_rows();
    }

    std::unique_ptr<test::FaultFs> card_;
    test::StorePatience patience_{kCommandPatience};
};

// A card failing the store's reads for longer than the command waits,
// beside the daemon that holds the store: the store is said unreadable
// with the reads failed and since when, never damaged and never to be
// moved aside; once the card answers, it reads as it did.
TEST_F(StatusOnACard, ACardFailingReadsIsNotSaidToBeDamage) {
    auto claim = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
    ASSERT_TRUE(claim && *claim);
    const std::string said = "\n  unreadable    " + config_.db_path +
                             " could not be read: the card holding it is failing reads (";
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        card_->fail(test::Fault::Read, std::chrono::seconds(20), "collector.db");
        auto [code, text] = run(json);
        card_->heal();
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(text.find("is damaged"), std::string::npos) << text;
        EXPECT_EQ(text.find("moves it aside"), std::string::npos) << text;
        if (!json) {
            EXPECT_NE(text.find(said), std::string::npos) << text;
            EXPECT_NE(text.find("); nothing shows the store damaged, and it stays where it is\n"), std::string::npos)
                << text;
            continue;
        }
        auto v = json::parse_strict(text);
        ASSERT_TRUE(v.ok()) << text;
        EXPECT_TRUE((*v)["store_damage"].is_null()) << text;
        EXPECT_NE((*v)["store_unreadable"].get<std::string>().find("the card holding it is failing reads ("),
                  std::string::npos)
            << text;
    }
    EXPECT_GT(card_->failed(test::Fault::Read), 0u);
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text.find("unreadable"), std::string::npos) << text;
    EXPECT_NE(text.find("  host         2 samples"), std::string::npos) << text;
}

// A card that fails every call, the look at enrolled.json included, hides
// nothing it holds: status never says the collector is not enrolled (exit
// 1, which a script takes for an enrolment to make), it says the card's
// failure; once the card answers, it reads as it did.
TEST_F(StatusOnACard, ACardFailingEveryCallIsNeverSaidNotEnrolled) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        card_->fail(test::Fault::All, std::chrono::seconds(20));
        auto [code, text] = run(json);
        card_->heal();
        EXPECT_NE(code, 1) << text;
        EXPECT_EQ(text.find("NOT ENROLLED"), std::string::npos) << text;
        EXPECT_EQ(text.find("\"enrolled\": false"), std::string::npos) << text;
        EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
    }
    EXPECT_GT(card_->failed(test::Fault::All), 0u);
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("  host         2 samples"), std::string::npos) << text;
}

// A store whose first page does not read (a worn card tears the page each
// merge rewrites) is damaged, not a store of another key: the key opens its
// other pages. Said as damage, with what the daemon does with it (the
// next start's opening of it meets the damage): moved aside, what reads of
// it carried; never a wrong key, never a move by hand.
TEST_F(StatusTest, AFirstPageDamagedIsDamageNotAWrongKey) {
    enrol();
    store_rows();
    {
        auto conn = open_encrypted_store(config_.db_path, kKey);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(checkpoint_and_close(*conn).ok());
    }
    test::damage_store_page(config_.db_path, 1);
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by a daemon" : "no daemon");
        std::optional<StoreClaim> claim;
        if (held) {
            auto taken = try_lock_store(absolute_store_path(config_.db_path));  // as the daemon holds it
            ASSERT_TRUE(taken && *taken);
            claim = std::move(*taken);
        }
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0) << text;
        EXPECT_NE(text.find("\n  damaged       " + config_.db_path + " is damaged (database disk image is malformed); "
                            "once " + (held ? "the daemon holding it" : "the daemon is started and") +
                            " meets the damage, it moves it aside with its -wal and -shm, starts a new store in its "
                            "place and carries into it what still reads of it\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("key"), std::string::npos) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ((*v)["store_damage"], config_.db_path + " is damaged (database disk image is malformed)");
        EXPECT_EQ((*v)["store_care"]["step"], "move_and_carry") << json_text;
    }
}

// A record of a move beside a whole store that describes none: the next
// start sets it aside, and the report says so (exit 0), never a failure
// that sends anyone to move the store's files.
TEST_F(StatusTest, ARecordThatDescribesNoMoveIsSaidAsSetAsideAtTheNextStart) {
    enrol();
    store_rows();
    const std::string record = config_.db_path + "-move";
    test::put_file(record, R"({"file":"collector.db","moved_to":"../../outside.db"})");
    auto [code, text] = run(false);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("\n  move record   " + record +
                        " names no copy of it: ../../outside.db: it describes no move, and the daemon's next start "
                        "sets it aside\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("samples"), std::string::npos) << text;
    auto [json_code, json_text] = run(true);
    EXPECT_EQ(json_code, 0);
    auto v = json::parse_strict(json_text);
    ASSERT_TRUE(v.ok()) << json_text;
    EXPECT_EQ((*v)["store_move_record_set_aside"], record + " names no copy of it: ../../outside.db");
    EXPECT_TRUE(std::filesystem::exists(record));
}

// A daemon ended in the middle of a damaged store's move aside leaves the
// store's file under the copy's name and its -wal and -shm at the store's:
// the report says a move is under way, which the next start finishes,
// never a store of 0 bytes. Only the layout the start finishes counts.
TEST_F(StatusTest, AMoveOfADamagedStoreCutShortIsSaid) {
    enrol();
    const std::string copy = config_.db_path + ".damaged-20261216T093512Z";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // beside the store
        bool under_way;
    };
    const Case cases[] = {
        {"cut after the file", {copy, config_.db_path + "-wal", config_.db_path + "-shm"}, true},
        {"cut after the -wal", {copy, copy + "-wal", config_.db_path + "-shm"}, true},
        {"the copy without its file", {copy + "-wal", config_.db_path + "-wal", config_.db_path + "-shm"}, false},
        {"the store's file there", {copy, config_.db_path, config_.db_path + "-wal"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(data_))
            if (e.path().filename().string().starts_with("collector.db")) std::filesystem::remove(e.path());
        if (std::find(c.files.begin(), c.files.end(), config_.db_path) != c.files.end()) store_rows();
        for (const auto& f : c.files)
            if (f != config_.db_path) test::put_file(f, "x");
        auto [code, text] = run(false);
        const std::string said = "\n  move          under way: the damaged store " + config_.db_path +
                                 " was being moved aside to " + copy +
                                 " when the daemon ended; its file is there already, its -wal or -shm still at "
                                 "the store's name. The daemon's next start finishes the move, then starts a new "
                                 "store\n";
        EXPECT_EQ(code, 0) << text;
        EXPECT_EQ(text.find(said) != std::string::npos, c.under_way) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        if (c.under_way) {
            EXPECT_EQ((*v)["store_move_under_way"]["file"], config_.db_path) << json_text;
            EXPECT_EQ((*v)["store_move_under_way"]["moved_to"], copy) << json_text;
        } else {
            EXPECT_FALSE(v->contains("store_move_under_way")) << json_text;
        }
    }
}

// The store's name a link that leads out of the data directory to what is
// not a file of the data directory's owner (a file of root's, as a link to a
// system's file would, or a folder): the store is not read, nor is anything
// followed there, and the report says so, naming the link and where it
// leads visibly, and asks for its removal. A store moved to another disk,
// the owner's own file, is read through its link as before.
TEST_F(StatusTest, AStoreLinkLeadingOutOfTheDataDirectoryIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the data directory to another user";
    constexpr uid_t kOwner = 65534;
    const std::filesystem::path sys = dir_ / "sys";
    const struct {
        const char* name;
        std::string target;  // in sys/
        bool folder;         // a folder there, not a file
        bool owners;         // the file the data directory's owner's own store
        std::string what;
    } cases[] = {
        {"a file of root's", "shadow", false, false, "a file of root's"},
        {"a name with a line feed", "sh\nadow", false, false, "a file of root's"},
        {"a folder", "etc", true, false, "a directory"},
        {"a store moved to another disk", "moved.db", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        std::filesystem::remove_all(sys);
        enrol();
        const std::filesystem::path target = sys / c.target;
        std::filesystem::create_directories(sys);
        std::filesystem::create_symlink(target, config_.db_path);
        if (c.owners) {
            store_rows();  // made where the link leads
            ASSERT_EQ(::chown(target.c_str(), kOwner, kOwner), 0);
        } else if (c.folder) {
            std::filesystem::create_directories(target);
        } else {
            test::put_file(target, "root:!:19000::::::\n");
            ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        }
        ASSERT_EQ(::chown(data_.c_str(), kOwner, kOwner), 0);
        const auto before = test::file_stamps(sys);

        auto [code, text] = run(false);
        EXPECT_EQ(code, 0) << text;
        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        if (c.owners) {
            EXPECT_NE(text.find("\n  host         2 samples"), std::string::npos) << text;
            EXPECT_FALSE(v->contains("store_link_out")) << json_text;
            continue;
        }
        const std::string words = "The store's name " + config_.db_path +
                                  " is a link that leads out of the data directory " + data_.string() + ", to " +
                                  text::shown_visibly(target.string()) + ", " + c.what +
                                  ": it is not followed, and nothing there is opened. Remove the link, or put the "
                                  "store itself in its place; with no store there, the daemon's next start makes a "
                                  "new, empty one";
        EXPECT_NE(text.find("\nLocal store   NOT READ — " + words + "\n"), std::string::npos) << text;
        EXPECT_EQ(test::first_raw_control(text), std::nullopt) << text;
        EXPECT_EQ(text.find("samples"), std::string::npos) << text;
        EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
        EXPECT_EQ((*v)["store_link_out"], words) << json_text;
        EXPECT_EQ(test::file_stamps(sys), before);
    }
}

// A carry into the store that the daemon's end cut short is on record in
// the store: with no daemon holding it, the report says how far the carry
// got, in the daemon's words, and that the next start goes on with it. The
// record is the service user's to write: one that names anything but a
// copy beside the store, or does not hold what a carry writes, is named,
// its values shown visibly, and said to be set aside at the next start,
// never followed.
TEST_F(StatusTest, ACarryCutShortIsSaidWithHowFarItGot) {
    enrol();
    const std::string copy = config_.db_path + ".damaged-20261216T093512Z";
    const int64_t began_ms = kStatusNow - 3 * kHour;
    const std::string set_aside = "\n  carry         the store records ";
    const std::string next_start = ": the daemon's next start sets the record aside and carries nothing\n";
    const struct {
        const char* name;
        std::string change;  // SQL run on the store after the carry began
        std::string said;    // in the text report, after set_aside, or "" for the carry's progress
        std::string json;    // store_carry_record_set_aside, or "" for store_carry_under_way
        bool copy_removed = false;  // the copy deleted by hand after the carry began
    } cases[] = {
        {"cut short", "UPDATE store_carry_tables SET carried = 5 WHERE name = 'host_metrics'", "", ""},
        {"cut short, its copy removed since", "UPDATE store_carry_tables SET carried = 5 WHERE name = 'host_metrics'",
         "", "", true},
        {"a copy elsewhere", "UPDATE store_carry SET copy = '../../outside.db'",
         "a carry from ../../outside.db, which is no copy of it beside its file" + next_start,
         "a carry from ../../outside.db, which is no copy of it beside its file"},
        {"a copy's name with controls", "UPDATE store_carry SET copy = copy || char(10) || char(8238) || 'x'",
         "a carry from " + copy + "\\n\\u202ex, which is no copy of it beside its file" + next_start,
         "a carry from " + copy + "\\n\\u202ex, which is no copy of it beside its file"},
        {"a count below zero", "UPDATE store_carry_tables SET carried = -5",
         "a carry whose record is garbled (the place of its table 1 is not one a carry records)" + next_start,
         "a carry whose record is garbled (the place of its table 1 is not one a carry records)"},
        {"a time that is text", "UPDATE store_carry SET began_ms = 'soon'",
         "a carry whose record is garbled (the time it began is not a time)" + next_start,
         "a carry whose record is garbled (the time it began is not a time)"},
        {"a table of the record gone", "DROP TABLE store_carry_tables",
         "a carry whose record is garbled (its tables are not a carry's (", ""},
        {"more lost ranges than a carry writes",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
         "INSERT INTO store_carry_lost (name, first_rowid, last_rowid, bounded) SELECT 'host_metrics', i, i, 1 FROM n",
         "a carry whose record is garbled (it holds more than the 100000 rows a table of a carry's record holds)" +
             next_start,
         "a carry whose record is garbled (it holds more than the 100000 rows a table of a carry's record holds)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(data_))
            if (e.path().filename().string().starts_with("collector.db")) std::filesystem::remove(e.path());
        store_rows();
        std::filesystem::copy_file(config_.db_path, copy);
        size_t tables = 0, through = 0;
        {
            auto conn = open_encrypted_store(config_.db_path, kKey);
            ASSERT_TRUE(conn.ok()) << conn.error().compact();
            auto carry = RowCarry::begin(carry_copy_opener(copy, kKey), *conn, CarryRecord{copy, began_ms},
                                         CarryPlan{{"host_metrics"}, {}});
            ASSERT_TRUE(carry.ok()) << carry.error().compact();
            tables = carry->report().tables.size();
            through = carry->report().tables_whole();
            ASSERT_TRUE(conn->execute_batch(c.change).ok()) << c.change;
        }
        if (c.copy_removed) ASSERT_TRUE(std::filesystem::remove(copy));
        auto [code, text] = run(false);
        EXPECT_EQ(code, 0) << text;
        const std::string next =
            c.copy_removed ? "and its copy is gone since: its next start ends the carry, keeping the 5 rows carried, "
                             "and carries nothing more"
                           : "and its next start goes on where it stopped";
        if (c.said.empty())
            EXPECT_NE(text.find(fmt::format("\n  carry         a carry of what still reads of {} into the new store is "
                                            "under way since {}: 5 rows carried so far, {} of {} tables through; "
                                            "the daemon ended before it finished, {}\n",
                                            copy, format_utc_minute(began_ms), through, tables, next)),
                      std::string::npos)
                << text;
        else
            EXPECT_NE(text.find(set_aside + c.said), std::string::npos) << text;
        EXPECT_NE(text.find("samples"), std::string::npos) << text;

        auto [json_code, json_text] = run(true);
        EXPECT_EQ(json_code, 0) << json_text;
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        EXPECT_EQ(v->contains("store_carry_under_way"), c.said.empty()) << json_text;
        EXPECT_EQ(v->contains("store_carry_record_set_aside"), !c.said.empty()) << json_text;
        if (c.said.empty()) {
            const auto& carry = (*v)["store_carry_under_way"];
            EXPECT_EQ(carry["copy"], copy);
            EXPECT_EQ(carry["began_ms"], began_ms);
            EXPECT_EQ(carry["rows_carried"], 5);
            EXPECT_EQ(carry["tables_through"], static_cast<int64_t>(through));
            EXPECT_EQ(carry["tables"], static_cast<int64_t>(tables));
            EXPECT_EQ(carry["copy_gone"], c.copy_removed);
        } else if (!c.json.empty()) {
            EXPECT_EQ((*v)["store_carry_record_set_aside"], c.json) << json_text;
        }
        // Read only: the record stays for the daemon.
        auto conn = open_encrypted_store_read_only(config_.db_path, kKey, StoreWriters::None);
        ASSERT_TRUE(conn.ok());
        auto still = recorded_carry(*conn);
        ASSERT_TRUE(still.ok());
        EXPECT_TRUE(still->has_value());
    }
}

// A copy of the store torn while a daemon ran (its file from before a
// merge, its log from after) holds no tables: status says so in the words
// of the daemon, which would not start on it, rather than show it empty.
TEST_F(StatusTest, ACopyTornWhileTheStoreRanIsNamed) {
    enrol();
    ASSERT_TRUE(test::make_torn_copy(dir_.path(), config_.db_path, kKey));
    for (bool json : {false, true}) {
        auto [code, text] = run(json);
        EXPECT_EQ(code, 2);
        EXPECT_EQ(text, "open local store: The store " + config_.db_path +
                            " opens with its key but holds no tables: it is not a store to go on with, but most "
                            "likely a copy torn while a daemon was writing it (its file and its -wal copied at "
                            "different moments). Restore a copy taken with the daemon stopped, or move it aside, "
                            "with its -wal and -shm files beside it, to start a new store");
    }
}

// The damaged stores the daemon moved aside, still there: named with their
// sizes (each with its -wal and -shm), from the files themselves, so also
// after the daemon that moved them has ended; beside the store and beside
// the file a link leads to, in the order of their moves. What is not a
// copy of this store is left out.
TEST_F(StatusTest, StoresMovedAsideAreNamedWithTheirSizes) {
    enrol();
    const auto other = dir_ / "card";
    std::filesystem::create_directories(other);
    struct Case {
        const char* name;
        bool linked;                                                 // collector.db leads to card/store.db
        std::vector<std::pair<std::string, size_t>> files;           // (path under dir_, bytes)
        std::vector<std::pair<std::string, std::string>> shown;      // (path under dir_, size shown)
    };
    const Case cases[] = {
        {"none", false, {{"data/collector.db.wal", 5}, {"data/other.db.damaged-20261216T093512Z", 7}}, {}},
        {"two beside the store, one with its log",
         false,
         {{"data/collector.db.damaged-20261216T093512Z", 2048},
          {"data/collector.db.damaged-20261216T093512Z-wal", 1024},
          {"data/collector.db.damaged-20261214T010000Z", 3000}},
         {{"data/collector.db.damaged-20261214T010000Z", "2.9 KiB"},
          {"data/collector.db.damaged-20261216T093512Z", "3.0 KiB"}}},
        {"numbered ones after those of earlier versions, by their numbers, whatever their times",
         false,
         {{"data/collector.db.damaged-10-20261101T000000Z", 10},
          {"data/collector.db.damaged-2-20261216T093512Z", 20},
          {"data/collector.db.damaged-20261217T000000Z", 30}},
         {{"data/collector.db.damaged-20261217T000000Z", "30 B"},
          {"data/collector.db.damaged-2-20261216T093512Z", "20 B"},
          {"data/collector.db.damaged-10-20261101T000000Z", "10 B"}}},
        {"a log left alone by a move cut short", false,
         {{"data/collector.db.damaged-20261216T093512Z-wal", 100}},
         {{"data/collector.db.damaged-20261216T093512Z", "100 B"}}},
        {"beside a link's target", true,
         {{"card/store.db.damaged-20261216T093512Z", 512}, {"card/store.db.damaged-20261216T093512Z-shm", 512}},
         {{"card/store.db.damaged-20261216T093512Z", "1.0 KiB"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config_.db_path);
        for (const auto& folder : {data_, other})
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (e.path().filename().string().find(".db") != std::string::npos) std::filesystem::remove(e.path());
        if (c.linked) std::filesystem::create_symlink(other / "store.db", config_.db_path);
        for (const auto& [file, bytes] : c.files) test::put_file(dir_ / file, std::string(bytes, 'x'));

        auto [code, text] = run(false);
        EXPECT_EQ(code, 0);
        std::string expected;
        for (size_t i = 0; i < c.shown.size(); ++i)
            expected += fmt::format("  {:<13} \"{}\" ({})\n", i == 0 ? "moved aside" : "",
                                    (dir_ / c.shown[i].first).string(), c.shown[i].second);
        if (c.shown.empty()) EXPECT_EQ(text.find("moved aside"), std::string::npos) << text;
        else EXPECT_NE(text.find("\n" + expected + "\nCertificate\n"), std::string::npos) << text;

        auto [json_code, json_text] = run(true);
        auto v = json::parse_strict(json_text);
        ASSERT_TRUE(v.ok()) << json_text;
        ASSERT_EQ((*v)["moved_aside"].size(), c.shown.size()) << json_text;
        for (size_t i = 0; i < c.shown.size(); ++i)
            EXPECT_EQ((*v)["moved_aside"][i]["path"], (dir_ / c.shown[i].first).string());
    }
}

}  // namespace
}  // namespace qx::collector
