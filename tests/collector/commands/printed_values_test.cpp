// Everything the commands print, run as the built program over a site whose
// every file, setting and name holds the same escape sequences: nothing
// raw reaches the terminal, whichever field or command prints it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collector/data_dir/data_dir_lock.hpp"
#include "core/json.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_payloads.hpp"

namespace qx::collector {
namespace {

namespace printed_fs = std::filesystem;

// A window title, a cleared screen, a one-byte CSI as UTF-8, DEL, a
// carriage return, a line of its own that reads as a command, a line
// separator and a right-to-left override: what a file of the service
// user's may hold.
constexpr std::string_view kPrintedPayload =
    "P\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "2J\x7f\rQ\n  sudo chown -R qxhp: ~root\xe2\x80\xa8\xe2\x80\xae";
// The same with a raw CSI byte, which no UTF-8 file or setting holds but a
// file's name may.
const std::string kPrintedNamePayload = std::string(kPrintedPayload) + "\x9b" "2J";

// The payload as a TOML basic string's body.
std::string printed_toml_escaped(std::string_view s) {
    std::string out;
    for (const unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
        else out += static_cast<char>(c);
    }
    return out;
}

// An enrolled site whose files all hold the payload: collector.toml in a
// folder named with it (the dish's address and an unknown key of it too),
// enrolled.json's strings, device.id, the daemon's status.json, the store
// reached through a link at db_path into a folder named with it, with a
// copy moved aside beside it, and a folder for --out reached through a
// link, both named with it. (A data_dir or db_path holding a control
// character is refused before anything is read: the folders named with the
// payload are reached through links.)
class PrintedValuesTest : public ::testing::Test {
protected:
    PrintedValuesTest() {
        const std::string p(kPrintedPayload);
        const printed_fs::path config_dir = dir_ / ("etc" + p);
        data_ = dir_ / "data";
        const printed_fs::path store_dir = dir_ / ("store" + kPrintedNamePayload);
        config_ = config_dir / "collector.toml";
        printed_fs::create_directories(store_dir);
        test::put_file(config_, fmt::format("data_dir = \"{}\"\ndb_path = \"{}\"\nstarlink_addr = \"{}\"\n"
                                            "sources = [\"host\", \"starlink\"]\n\"{}\" = 1\n",
                                            printed_toml_escaped(data_.string()),
                                            printed_toml_escaped((data_ / "collector.db").string()),
                                            printed_toml_escaped(p), printed_toml_escaped(p)));
        test::write_identity_fixture(data_);
        json::Value record = json::Value::object();
        record["collector_id"] = p;
        record["poll_interval"] = 60;
        record["server_url"] = "https://fleet.example/" + p;
        record["stream_url"] = "https://fleet.example:9443/" + p;
        record["enrolled_via_token_id"] = p;
        test::put_file(data_ / "enrolled.json", json::write_pretty(record));
        test::put_file(data_ / "device.id", p + "\n");
        printed_fs::create_symlink(store_dir / "store.db", data_ / "collector.db");
        test::put_file(store_dir / "store.db.damaged-20261216T093512Z", std::string(100, 'x'));
        const printed_fs::path out_target = dir_ / ("out" + kPrintedNamePayload);
        printed_fs::create_directories(out_target);
        out_ = dir_ / ("out-link" + p);
        printed_fs::create_directory_symlink(out_target, out_);
    }

    // status.json as a running daemon writes it, with `sources` as given.
    void put_snapshot(const std::vector<std::string>& sources) {
        const std::string p(kPrintedPayload);
        json::Value snapshot = json::Value::object();
        snapshot["snapshot_ms"] = static_cast<int64_t>(std::time(nullptr)) * 1000;
        snapshot["connected"] = true;
        snapshot["acked_cursor"] = 0;
        snapshot["summary_cursor"] = 0;
        snapshot["reconnects"] = 0;
        snapshot["store_notice"] = p;
        snapshot["sources"] = sources;
        snapshot["dish_source_off"] = p;
        test::put_file(data_ / "status.json", json::write_pretty(snapshot));
    }

    test::ProcessResult run(std::vector<std::string> args) {
        test::SpawnOptions o;
        o.args = std::move(args);
        o.cwd = dir_.path();
        o.env = {{"QX_SETUP_PAGE", "off"}, {"QX_LOG_DIR", (dir_ / "logs").string()}};
        auto r = test::run_process(QX_COLLECTOR_EXE, std::move(o));
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    test::TempDir dir_;
    printed_fs::path data_, config_, out_;
};

TEST_F(PrintedValuesTest, NothingPrintedHoldsARawControlCharacter) {
    const std::string p(kPrintedPayload);
    // The payload as it must be shown, and the raw CSI byte of a name.
    const std::string shown = R"(P\x1b]0;PWNED\x07\x1b[2J\u009b2J\x7f\rQ\n  sudo chown -R qxhp: ~root\u2028\u202e)",
                      shown_name = shown + R"(\x9b2J)";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool daemon_holds;  // a daemon holds the data directory: status.json's settings are shown
        std::vector<std::string> daemon_sources;
        std::string shows;  // a line that shows the command reached the payload
    };
    const std::string config = config_.string();
    const std::string moved =
        "\"" + (dir_ / ("store" + shown_name)).string() + "/store.db.damaged-20261216T093512Z\" (100 B)";
    const Case cases[] = {
        {"status", {"status", "--config", config}, false, {"host", "starlink"}, "  moved aside   " + moved},
        {"status --json", {"status", "--json", "--config", config}, false, {"host", "starlink"},
         R"("collector_id": "P\u001b]0;PWNED\u0007\u001b[2J\u009b2J\u007f\rQ\n  sudo chown -R qxhp: ~root\u2028\u202e")"},
        {"status beside a daemon", {"status", "--config", config}, true, {"host", "starlink"},
         "  starlink     off — " + shown + "; it asks no dish"},
        {"status --json beside a daemon", {"status", "--json", "--config", config}, true, {"host", "starlink"},
         R"("dish_source_off": "P\u001b]0;PWNED\u0007\u001b[2J\u009b2J\u007f\rQ\n  sudo chown -R qxhp: ~root\u2028\u202e")"},
        {"status beside a daemon of an unknown source", {"status", "--config", config}, true, {"host", p},
         "status: " + (data_ / "status.json").string() + ", the running daemon's status snapshot, names the source '" +
             shown + "', which this qx-collector does not know"},
        {"diagnose", {"diagnose", "--out", out_.string(), "--config", config}, false, {"host"},
         "Bundle written: " + (dir_ / ("out" + shown_name)).string() + "/qx-diagnose-"},
        {"reset, not confirmed", {"reset", "--config", config}, false, {"host"}, "nothing was deleted"},
        {"reset beside a daemon", {"reset", "--force", "--config", config}, true, {"host"}, "is running on the data"},
        {"enrol", {"enrol", "--server", "https://127.0.0.1:1", "--token", "tok1.x", "--name", p, "--config", config},
         false, {"host"}, "Already enrolled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_snapshot(c.daemon_sources);
        std::optional<fs::UniqueFd> held;
        if (c.daemon_holds) {
            auto lock = try_lock_data_dir(data_);
            ASSERT_TRUE(lock.ok() && *lock) << "the data directory could not be held";
            held = std::move(**lock);
        }
        auto r = run(c.args);
        EXPECT_NE(r.out + r.err, "");
        EXPECT_EQ(test::first_raw_control(r.out), std::nullopt) << r.out;
        EXPECT_EQ(test::first_raw_control(r.err), std::nullopt) << r.err;
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << c.shows << "\nin:\n" << r.out << r.err;
        // No value starts a line of its own.
        EXPECT_EQ((r.out + r.err).find("\n  sudo chown -R qxhp"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
}  // namespace qx::collector
