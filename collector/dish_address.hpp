// The dish's address as the daemon uses it.
#pragma once

#include <optional>
#include <string>

namespace qx::collector {

// QX_STARLINK_ADDR when set and not blank, else the configured address when
// not blank, else "http://192.168.100.1:9200". Never fails; contacts nothing.
std::string resolve_dish_address(const std::optional<std::string>& configured);

}  // namespace qx::collector
