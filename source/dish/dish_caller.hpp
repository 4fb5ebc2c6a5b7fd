// What the starlink source needs of the dish: one command, its reply as JSON
// text (in the dish client's rendering), or the call's error.
//
// Thread contract: one DishCaller serves calls from several threads at once
// (the sampling cycle and its two background fetches); every call honours
// the channel's per-request time limit, so it returns in bounded time.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx {

class DishCaller {
public:
    virtual ~DishCaller() = default;
    // `command` is a request name such as "get_status".
    virtual Result<std::string> call(std::string_view command) = 0;
    // The address text the channel was made from.
    virtual const std::string& address() const = 0;
};

}  // namespace qx
