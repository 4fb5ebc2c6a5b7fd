// The location columns of a domain's rows (the dish's latitude, longitude
// and location_status), rewritten by the collection loop from the site's
// location state before the rows are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "collector/location/location.hpp"
#include "core/clock.hpp"
#include "core/schema/schema.hpp"

namespace qx::collector {

// Positions of the three location columns in a schema.
struct LocationColumns {
    size_t latitude = 0;
    size_t longitude = 0;
    size_t status = 0;
};

// The positions when the schema has all three columns, else none.
std::optional<LocationColumns> location_columns(const SourceSchema& schema);

// Rewrites the row's location cells from the effective location input at
// pass time `now_ms` (wall) and `now` (steady; an external fix's age is
// judged on the steady clock when the fix carries its steady time), updating the remembered fixes and the dish's miss
// count. The caller holds the location lock. A row too short for the
// positions is left alone.
void fill_location_columns(LocationState& state, Row& row, int64_t now_ms, SteadyClock::time_point now,
                           const LocationColumns& columns);

}  // namespace qx::collector
