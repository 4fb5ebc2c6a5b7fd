// Placeholder samples of the starlink source when it has no dish channel: a
// plausible row that follows a small counter, and a fixed 48 × 48 obstruction
// map. Nothing is sent to any device.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "source/dish/obstruction_map.hpp"
#include "core/schema/schema.hpp"

namespace qx {

inline constexpr uint64_t kPlaceholderGridSide = 48;

// The placeholder grid, row-major: -1 outside the sky disc, 0.15 in one
// obstructed wedge, 0.9 elsewhere.
std::vector<double> placeholder_grid();

// The placeholder map as the source stores it, stamped `now_ms`.
ObstructionSnapshot placeholder_snapshot(int64_t now_ms);

// The row of the n-th placeholder cycle (n counts from 0), stamped `now_ms`;
// the SNR columns from `snr` unrounded, Null without one.
Result<Row> placeholder_row(int64_t n, int64_t now_ms, const std::optional<SnrSummary>& snr);

}  // namespace qx
