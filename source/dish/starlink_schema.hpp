// The starlink domain's schema: the 61 columns of a dish row, in the order
// of their cells, raw-table columns and insert parameters.
//
// Thread contract: starlink_schema() returns a reference to one constant
// record built on first use (thread-safe static initialisation); it never
// changes and lives for the whole program.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/schema/schema.hpp"

namespace qx {

inline constexpr std::string_view kStarlinkDomain = "starlink";
inline constexpr std::string_view kObstructionBlobName = "obstruction_map_v1";
inline constexpr size_t kStarlinkColumnCount = 61;

const SourceSchema& starlink_schema();

}  // namespace qx
