// The location columns of dish rows through the collection loop, fed by the
// override and the external fix that this module maintains.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "collector/location/location.hpp"
#include "collector/location/location_reader.hpp"
#include "tests/support/collect_fixture.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;
using namespace location;
using test::CollectHarness;

struct Seen {
    double lat, lon;
    std::string status;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "(" << s.status << ", " << s.lat << ", " << s.lon << ")";
}

// A dish reporting `dish` on every pass; `last()` reads the newest stored row.
struct DishRows {
    CollectHarness h;
    Seen dish{10, 20, "ok"};

    DishRows() {
        auto& src = h.add(test::fake_dish_schema(), std::nullopt);
        src.on_sample = [this](const SampleContext& ctx) -> Result<std::vector<Row>> {
            Row r = test::plain_row(test::fake_dish_schema(), ctx.now_ms);
            r.values[6] = CellValue::Real(dish.lat);
            r.values[7] = CellValue::Real(dish.lon);
            r.values[8] = CellValue::Text(dish.status);
            return std::vector<Row>{std::move(r)};
        };
    }

    Seen pass() {
        h.step();
        auto store = h.state->store.lock();
        auto st = store->prepare(
            "SELECT latitude, longitude, location_status FROM metrics_starlink ORDER BY rowid DESC LIMIT 1");
        if (!st || !*st->step()) return {0, 0, "<no row>"};
        return {*st->get_real(0), *st->get_real(1), *st->get_text(2)};
    }

    LocationApplyResult push(std::string_view text) {
        auto loc = h.state->location.lock();
        return apply_pushed_location(*loc, h.dir.path(), text);
    }
};

TEST(DishRowLocation, ReaderFixesPushesAndChanges) {
    DishRows d;
    {
        auto loc = d.h.state->location.lock();
        loc->configured = NmeaTcp{"127.0.0.1", 1};
    }
    d.h.start(10);
    auto slot = d.h.state->location.lock()->fix_slot;
    EXPECT_EQ(d.pass(), (Seen{0, 0, "no_fix"}));
    ASSERT_TRUE(store_external_fix(*slot, 48.1, 11.5, d.h.clock, d.h.clock));
    EXPECT_EQ(d.pass(), (Seen{48.1, 11.5, "ok"}));  // 10 s old

    // The wall clock set back an hour: the fix still ages on the steady clock.
    d.h.clock.set_wall_ms(d.h.clock.now_ms() - 3'600'000);
    EXPECT_EQ(d.pass(), (Seen{48.1, 11.5, "ok"}));     // 20 s
    EXPECT_EQ(d.pass(), (Seen{48.1, 11.5, "ok"}));     // 30 s
    EXPECT_EQ(d.pass(), (Seen{48.1, 11.5, "stale"}));  // 40 s
    ASSERT_TRUE(store_external_fix(*slot, 1, 2, d.h.clock, d.h.clock));
    // A fix of exactly 30000 ms and one of 30001 ms, stored as if earlier.
    slot->fix->stored_at = d.h.clock.now() + 10s - 30'000ms;
    EXPECT_EQ(d.pass(), (Seen{1, 2, "ok"}));
    slot->fix->stored_at = d.h.clock.now() + 10s - 30'001ms;
    EXPECT_EQ(d.pass(), (Seen{1, 2, "stale"}));  // the last fresh position

    // A pushed receiver change: no fix until the new reader stores one.
    auto r = d.push(R"({"source":"gpsd","host":"127.0.0.1","port":1})");
    ASSERT_TRUE(r.reader_changed);
    Guarded<std::optional<GpsReaderHandle>> cell;
    replace_gps_reader(cell, std::nullopt, slot);  // empties the slot as the stream does
    EXPECT_EQ(d.pass(), (Seen{0, 0, "no_fix"}));
    ASSERT_TRUE(store_external_fix(*slot, -33.9, 151.2, d.h.clock, d.h.clock));
    EXPECT_EQ(d.pass(), (Seen{-33.9, 151.2, "ok"}));

    // A pushed fixed coordinate reads "pushed"; the same configured, "fixed".
    EXPECT_EQ(d.push(R"({"source":"fixed","lat":47.5,"lon":8.25})").detail, "applied");
    EXPECT_EQ(d.pass(), (Seen{47.5, 8.25, "pushed"}));
    {
        auto loc = d.h.state->location.lock();
        loc->configured = Fixed{47.5, 8.25};
        loc->locked = true;
    }
    EXPECT_EQ(d.pass(), (Seen{47.5, 8.25, "fixed"}));
}

TEST(DishRowLocation, ANonFinitePositionFromTheDishIsAMiss) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    DishRows d;
    d.h.start(10);
    EXPECT_EQ(d.pass(), (Seen{10, 20, "ok"}));
    for (auto [lat, lon] : {std::pair{nan, 20.0}, {10.0, nan}, {inf, 1.0}, {1.0, -inf}}) {
        d.dish = {lat, lon, "ok"};
        EXPECT_EQ(d.pass(), (Seen{10, 20, "stale"})) << lat << "," << lon;
    }
    EXPECT_EQ(d.h.state->location.lock()->dish_failures, 4u);
    d.dish = {11, 21, "ok"};
    EXPECT_EQ(d.pass(), (Seen{11, 21, "ok"}));
}

}  // namespace
}  // namespace qx::collector
