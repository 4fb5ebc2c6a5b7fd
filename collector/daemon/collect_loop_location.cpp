/*
 * Rewrites a row's latitude, longitude and location_status cells from the site's effective
 * location source before the row is stored. location_columns finds the three cell positions in a
 * schema. fill_location_columns then fills them in each row, updating the remembered fixes and the
 * dish's miss count in the LocationState that the caller guards. External fixes are copied out of
 * their slot under the slot's own mutex and kept only while fresh.
 */
#include "collector/daemon/collect_loop_location.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <variant>

#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

// An external fix older than this no longer counts as current.
constexpr int64_t kExternalFixMaxAgeMs = 30'000;
// Misses of the dish before the one warning of a spell.
constexpr uint32_t kDishMissesBeforeWarning = 5;

// A wall-clock age that saturates instead of overflowing. For example, now_ms at the int64 maximum
// and at_ms of -1 overflow upward and give the maximum, so the fix is stale. An overflow with a
// positive at_ms gives the minimum, which counts as fresh.
int64_t age_ms(int64_t now_ms, int64_t at_ms) {
    int64_t r;
    if (__builtin_sub_overflow(now_ms, at_ms, &r))
        return at_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// At most kExternalFixMaxAgeMs old: on the steady clock when the fix carries
// its steady time (a wall clock set back cannot keep it current), else on the
// wall clock, where a negative age counts as fresh.
bool fresh(const ExternalFix& fix, int64_t now_ms, SteadyClock::time_point now) {
    // A fix stored after `now` gives a negative difference, which counts as fresh.
    if (fix.stored_at) return now - *fix.stored_at <= std::chrono::milliseconds(kExternalFixMaxAgeMs);
    return age_ms(now_ms, fix.at_ms) <= kExternalFixMaxAgeMs;
}

}  // namespace

std::optional<LocationColumns> location_columns(const SourceSchema& schema) {
    std::optional<size_t> lat, lon, status;
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        const std::string& name = schema.columns[i].name;
        if (name == "latitude") lat = i;
        else if (name == "longitude") lon = i;
        else if (name == "location_status") status = i;
    }
    // When a name appears twice, the last position wins.
    if (!lat || !lon || !status) return std::nullopt;
    return LocationColumns{*lat, *lon, *status};
}

void fill_location_columns(LocationState& state, Row& row, int64_t now_ms, SteadyClock::time_point now,
                           const LocationColumns& columns) {
    auto& cells = row.values;
    const size_t n = cells.size();
    // Any position out of range leaves the whole row untouched, not just that cell.
    if (columns.latitude >= n || columns.longitude >= n || columns.status >= n) return;
    // A non-real cell reads as 0.0. A non-text status becomes empty, which is not "ok", so the
    // dish counts a miss.
    auto real_or_zero = [](const CellValue& c) { return c.if_real() ? *c.if_real() : 0.0; };
    double lat = real_or_zero(cells[columns.latitude]);
    double lon = real_or_zero(cells[columns.longitude]);
    const std::string* own_status = cells[columns.status].if_text();
    std::string status = own_status ? *own_status : std::string();

    const LocationSource& source = effective_source(state);
    if (std::holds_alternative<location::Dish>(source)) {
        // A non-finite position is a miss: the store could only write it as NULL.
        const bool has_fix =
            status == "ok" && std::isfinite(lat) && std::isfinite(lon) && !(lat == 0.0 && lon == 0.0);
        if (has_fix) {
            if (state.dish_backoff_logged)
                QX_INFO(log::kLocationLogTarget, "Dish location recovered", {"event", "location.dish_recovered"});
            state.dish_failures = 0;
            state.dish_backoff_logged = false;
            state.last_dish_fix = LatLon{lat, lon};
        } else {
            // Saturating, so a long spell never wraps the count back to 0.
            if (state.dish_failures != std::numeric_limits<uint32_t>::max()) ++state.dish_failures;
            // Fires once per spell, on the fifth miss in a row; only a fix resets it.
            if (state.dish_failures == kDishMissesBeforeWarning && !state.dish_backoff_logged) {
                state.dish_backoff_logged = true;
                QX_WARN(log::kLocationLogTarget, "Dish has not returned a fix \u2014 holding last-known position",
                        {"event", "location.dish_backoff"}, {"failures", state.dish_failures},
                        {"holding_last_known", state.last_dish_fix.has_value()});
            }
            if (state.last_dish_fix) {
                status = "stale";
                lat = state.last_dish_fix->lat;
                lon = state.last_dish_fix->lon;
            } else {
                lat = 0.0;
                lon = 0.0;
            }
        }
    } else if (const auto* fixed = std::get_if<location::Fixed>(&source)) {
        // "pushed" only while an override is set and the location is not locked.
        const bool pushed = state.override && !state.locked;
        status = pushed ? "pushed" : "fixed";
        lat = fixed->lat;
        lon = fixed->lon;
    } else if (std::holds_alternative<location::Off>(source)) {
        status = "off";
        lat = 0.0;
        lon = 0.0;
    } else {
        std::optional<ExternalFix> fix;
        if (state.fix_slot) {
            MutexLock g(state.fix_slot->mu);
            // The fix is copied so the slot's lock is held only for the copy, not for the
            // freshness check.
            fix = state.fix_slot->fix;
        }
        if (fix && fresh(*fix, now_ms, now)) {
            // Remembered so that later passes without a fresh fix report it as "stale".
            state.last_external_fix = LatLon{fix->lat, fix->lon};
            status = "ok";
            lat = fix->lat;
            lon = fix->lon;
        } else if (state.last_external_fix) {
            status = "stale";
            lat = state.last_external_fix->lat;
            lon = state.last_external_fix->lon;
        } else {
            status = "no_fix";
            lat = 0.0;
            lon = 0.0;
        }
    }
    // Every branch above reaches these writes, so all three cells are replaced together.
    cells[columns.latitude] = CellValue::Real(lat);
    cells[columns.longitude] = CellValue::Real(lon);
    cells[columns.status] = CellValue::Text(std::move(status));
}

}  // namespace qx::collector
