// The choice of the dish address. The normalisation of an operator's
// free-form address (scheme and port completion) comes with the dish client;
// until then the chosen text is used as written, which is what the
// normalisation also does with a text it cannot parse.
#include "collector/dish_address.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace qx::collector {

std::string resolve_dish_address(const std::optional<std::string>& configured) {
    if (auto v = env_non_blank("QX_STARLINK_ADDR")) return *v;
    if (configured && !text::is_blank(*configured)) return *configured;
    return "http://192.168.100.1:9200";
}

}  // namespace qx::collector
