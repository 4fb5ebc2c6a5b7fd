// The dish's obstruction map: the grid of SNR values over its view of the
// sky, read from a dish_get_obstruction_map reply, summarised for the rows,
// and carried as the blob "obstruction_map_v1" in its text form
// "v1:<rows>:<cols>:<min elevation>:<max theta>:<raw|rle>:<base64>", which
// the onboard page decodes to draw its sky plot.
//
// Thread contract: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "source/dish/dish_status.hpp"

namespace qx {

// The decoded text form: one byte per cell, row-major; 255 means no data,
// 0..254 the SNR clamped to 1 and scaled by 254.
struct ObstructionMap {
    std::vector<uint8_t> cells;
    uint64_t rows = 0;
    uint64_t cols = 0;
    double min_elevation_deg = 0.0;
    double max_theta_deg = 0.0;
};

// The latest map as the starlink source keeps it.
struct ObstructionSnapshot {
    std::optional<SnrSummary> snr_summary;  // over the usable cells; none without any
    std::string map_text;
    int64_t fetched_at_ms = 0;  // the sample time that started the fetch
    bool taken = false;         // handed out by take_new_blobs
};

// Largest map the decoder accepts, in cells.
inline constexpr uint64_t kMaxObstructionCells = uint64_t{1} << 20;

// The cell byte of an SNR value: 0..254 for a finite value >= 0, 255 for a
// negative, infinite or NaN one.
uint8_t obstruction_cell_byte(double v);

// The text form of a rows × cols grid; run-length coded when that is
// strictly shorter. Never fails; encodes the cells it is given.
std::string encode_obstruction_map(uint64_t rows, uint64_t cols, std::span<const double> cells,
                                   double min_elevation_deg, double max_theta_deg);

// The map of a text form, or none for any malformed text. Maps of more than
// kMaxObstructionCells cells are refused before anything is allocated.
std::optional<ObstructionMap> decode_obstruction_map(std::string_view text);

// Mean, minimum and maximum over the finite, non-negative cells; none when
// there is none.
std::optional<SnrSummary> snr_summary(std::span<const double> cells);

// The snapshot a dish_get_obstruction_map reply gives, stamped `now_ms`, or
// none when it holds no usable map (no size, no "snr" array, an empty size or
// a cell count other than rows × cols).
std::optional<ObstructionSnapshot> obstruction_snapshot_from_reply(const json::Value& reply, int64_t now_ms);

}  // namespace qx
