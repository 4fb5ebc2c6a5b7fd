// Bytes written as hexadecimal text ("e2 3e 00"), for hand-encoded dish
// messages in tests.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace qx::test {

inline std::string from_hex(std::string_view hex) {
    std::string out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        int v = text::hex_digit_value(c);
        if (v < 0) throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of digits");
    return out;
}

}  // namespace qx::test
