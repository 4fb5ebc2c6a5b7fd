// Feeds arbitrary bytes to the obstruction map's readers: the stored text
// form, whose decoding must hold rows × cols cells within the bound and
// encode back to the same cells, and the dish's JSON reply the map is taken
// from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "source/dish/obstruction_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto map = qx::decode_obstruction_map(text)) {
        if (map->cells.size() > qx::kMaxObstructionCells || map->cells.size() != map->rows * map->cols) std::abort();
        // Cell byte b stands for the SNR b / 254, 255 for none.
        std::vector<double> snr(map->cells.size());
        for (size_t i = 0; i < snr.size(); ++i) snr[i] = map->cells[i] == 255 ? -1.0 : map->cells[i] / 254.0;
        auto again = qx::decode_obstruction_map(qx::encode_obstruction_map(
            map->rows, map->cols, snr, map->min_elevation_deg, map->max_theta_deg));
        if (!again || again->cells != map->cells || again->rows != map->rows || again->cols != map->cols) std::abort();
    }
    if (auto reply = qx::json::parse_strict(text)) {
        if (auto snapshot = qx::obstruction_snapshot_from_reply(*reply, 0)) {
            if (!qx::decode_obstruction_map(snapshot->map_text)) std::abort();
        }
    }
    return 0;
}
