// The program's name and version, as every room that reports them spells
// them (the support bundle, enrolment, the pages, the data directory's
// hand-over). Constants only; usable from any thread and any room.
#pragma once

#include <string_view>

namespace qx::collector {

inline constexpr std::string_view product_name = "qx-collector";
inline constexpr std::string_view collector_version = "0.0.1-beta.16";

}  // namespace qx::collector
