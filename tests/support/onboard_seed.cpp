/*
 * Builds the onboard page's test state. seed_onboard_state opens an encrypted store, registers the
 * dish and connection schemas, writes kRows rows one second apart in a single transaction through
 * add_rows, and publishes an encoded obstruction map. append_onboard_rows later adds one more set
 * of rows through the same add_rows. The seed's verdict picks the dish state and link flags that
 * are written, and hostile swaps markup into the text cells.
 */
#include "tests/support/onboard_seed.hpp"

#include <stdexcept>
#include <vector>

#include "core/clock.hpp"
#include "core/store/summary_store.hpp"
#include "source/dish/obstruction_map.hpp"
#include "source/dish/starlink_schema.hpp"
#include "source/network/connection_state.hpp"

namespace qx::test {
namespace {

using collector::CollectorState;
using collector::OnboardVerdict;

constexpr std::string_view kDek = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// 900 rows one second apart make the 15 minutes of history.
constexpr int kRows = 900;
// Rows of a no-recent seed end this long before now: past the stale limit.
constexpr int64_t kNoRecentAgeMs = 20 * 60'000;


// Turns a failed insert into an exception, so seeding stops at the first bad row.
void must(const Result<int>& r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().compact());
}

// Holds the store lock for the whole call, so one set of rows goes in without other store users
// between its inserts. A dish row and a ring row are written for every i, but a connection row
// only when i is a multiple of 30, so append_onboard_rows, which passes 0, always writes all
// three.
void add_rows(CollectorState& state, const OnboardSeed& seed, int64_t t, int i) {
    auto store = state.store.lock();
    const SourceSchema& sl = starlink_schema();
    // NoRecent rows look like a connected dish; only their timestamps, chosen in
    // seed_onboard_state, set them apart.
    const bool dish_up = seed.verdict == OnboardVerdict::Healthy || seed.verdict == OnboardVerdict::NoRecent;
    Row r{std::string(kStarlinkDomain), std::vector<CellValue>(sl.columns.size()), t};
    r.values[onboard_column(sl, "state")] = CellValue::Text(dish_up ? "CONNECTED" : "SEARCHING");
    // Values cycle with i: for i = 57 the downlink is 107, the uplink 11, the ping 32 and the drop
    // rate 0.
    r.values[onboard_column(sl, "downlink_mbps")] = CellValue::Real(100 + i % 50);
    r.values[onboard_column(sl, "uplink_mbps")] = CellValue::Real(10 + i % 7);
    r.values[onboard_column(sl, "ping_ms")] = CellValue::Real(30 + i % 11);
    r.values[onboard_column(sl, "pop_ping_drop_rate")] = CellValue::Real(0.01 * (i % 3));
    r.values[onboard_column(sl, "obstruction_pct")] = CellValue::Real(1.5);
    r.values[onboard_column(sl, "uptime_secs")] = CellValue::Int(90'000);
    if (seed.hostile) {
        r.values[onboard_column(sl, "outage_cause")] = CellValue::Text(std::string(kHostileText));
        r.values[onboard_column(sl, "disablement_code")] = CellValue::Text(std::string(kHostileText));
        r.values[onboard_column(sl, "software_version")] = CellValue::Text(std::string(kHostileText));
        r.values[onboard_column(sl, "alerts_active")] = CellValue::Text(std::string(kHostileText));
    }
    must(RawInsert(sl).run(*store, state.collector_id, r), "dish row");
    // Parameters in the order of ?1 to ?7: collector id, timestamp, downlink, uplink, ping, drop
    // rate and power.
    std::vector<SqlValue> p = {SqlValue(state.collector_id), SqlValue(t), SqlValue(100.0 + i % 50), SqlValue(10.0),
                               SqlValue(30.0), SqlValue(0.0), SqlValue(50.0)};
    if (auto done = store->execute("INSERT INTO starlink_ring (collector_id, timestamp, downlink_mbps, uplink_mbps, "
                                   "ping_ms, pop_ping_drop_rate, power_w) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                   p);
        !done)
        throw std::runtime_error("ring row: " + done.error().compact());
    // Of the 900 seeded rows, i = 0, 30, ..., 870 add a connection row, 30 in all.
    if (i % 30 != 0) return;
    const SourceSchema& cs = connection_schema();
    Row c{"connection", std::vector<CellValue>(cs.columns.size()), t};
    // Down clears link_healthy and Backup sets on_backup; Healthy and NoRecent write a healthy
    // link on its primary.
    c.values[onboard_column(cs, "link_healthy")] = CellValue::Int(seed.verdict == OnboardVerdict::Down ? 0 : 1);
    c.values[onboard_column(cs, "on_backup")] = CellValue::Int(seed.verdict == OnboardVerdict::Backup ? 1 : 0);
    c.values[onboard_column(cs, "rtt_ms")] = CellValue::Real(40);
    c.values[onboard_column(cs, "loss_pct")] = CellValue::Real(0);
    if (seed.hostile) {
        c.values[onboard_column(cs, "active_carrier_asn")] = CellValue::Text(std::string(kHostileText));
        c.values[onboard_column(cs, "active_carrier_name")] = CellValue::Text(std::string(kHostileText));
    }
    must(RawInsert(cs).run(*store, state.collector_id, c), "connection row");
}


}  // namespace

// Cell i holds ((i * 7919) % 100) / 99, a value in [0, 1]; cell 1, for example, is 19/99. An n of
// 0 gives an empty map.
std::string onboard_map_text(uint64_t n) {
    std::vector<double> cells(n * n);
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<double>((i * 7919) % 100) / 99.0;
    return encode_obstruction_map(n, n, cells, 20, 80);
}

// Linear search in which the first column with that name wins.
size_t onboard_column(const SourceSchema& schema, std::string_view name) {
    for (size_t i = 0; i < schema.columns.size(); ++i)
        if (schema.columns[i].name == name) return i;
    throw std::runtime_error("no column " + std::string(name));
}

std::shared_ptr<CollectorState> seed_onboard_state(const std::filesystem::path& dir, const OnboardSeed& seed) {
    auto state = std::make_shared<CollectorState>();
    state->data_dir = dir;
    state->collector_id = "c-onboard";
    state->config.poll_interval_secs = 1;
    state->schemas = {&starlink_schema(), &connection_schema()};
    auto conn = open_encrypted_store(state->data_dir / "collector.db", kDek);
    if (!conn) throw std::runtime_error(conn.error().compact());
    *state->store.lock() = std::move(*conn);
    {
        auto store = state->store.lock();
        for (const SourceSchema* s : state->schemas)
            if (!ensure_registered(*store, *s)) throw std::runtime_error("register");
        // BEGIN here and COMMIT after the loop make the 900 inserts one transaction. The lock is
        // let go in between, because add_rows takes it itself.
        if (!store->execute("BEGIN")) throw std::runtime_error("begin");
    }
    const int64_t now = system_wall_clock().now_ms();
    // A NoRecent seed moves the whole run 20 minutes back; every other verdict ends it at now.
    const int64_t end = seed.verdict == OnboardVerdict::NoRecent ? now - kNoRecentAgeMs : now;
    // Row i is stamped end - (899 - i) seconds, so row 0 is 899 s before end and row 899 lands
    // exactly on end.
    for (int i = 0; i < kRows; ++i) add_rows(*state, seed, end - (kRows - 1 - i) * 1000, i);
    if (!state->store.lock()->execute("COMMIT")) throw std::runtime_error("commit");
    const std::string text = onboard_map_text(seed.map_cells);
    // The map blob carries the same end time as the last row.
    state->published_blobs.lock()->insert(
        {{std::string(kStarlinkDomain), std::string(kObstructionBlobName)},
         collector::StoredBlob{std::vector<uint8_t>(text.begin(), text.end()), end}});
    return state;
}

void append_onboard_rows(CollectorState& state, const OnboardSeed& seed, int64_t now_ms) {
    // A NoRecent state must stay stale, so no fresh rows are ever added to it.
    if (seed.verdict == OnboardVerdict::NoRecent) return;
    add_rows(state, seed, now_ms, 0);
}

ServedOnboard::ServedOnboard() : ServedOnboard(collector::kSpeedUploadHold) {}

ServedOnboard::ServedOnboard(std::chrono::milliseconds upload_hold) {
    // An empty interface list, so the reach card has no site address to show.
    collector::serve_onboard_page(server, collector::OnboardSetting{collector::SocketAddress{"127.0.0.1", 0}, std::nullopt},
                                  state, [] { return std::vector<collector::InterfaceAddress>{}; }, upload_hold);
    // port stays 0 when the page could not start.
    if (server) port = server->local_addr.port;
}

// Stops the page first; the members are then destroyed in reverse order, the state before the
// directory its store lives in.
ServedOnboard::~ServedOnboard() { server.reset(); }

httplib::Client ServedOnboard::client() const {
    // Uses the port as it is, so a page that never started gives a client of port 0.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
}

}  // namespace qx::test
