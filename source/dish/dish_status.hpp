// The dish's replies of one sampling cycle turned into one starlink row:
// status, location and history replies, the latest obstruction map's SNR
// summary and the latest diagnostics. Nothing the dish sends fails the
// parse: a missing or unusable value gives the column's default.
//
// Thread contract: pure functions; safe from any thread. The replies are
// borrowed and not changed; text is copied into the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/schema/schema.hpp"

namespace qx {

// Mean, minimum and maximum SNR over the usable cells of an obstruction map.
struct SnrSummary {
    double mean = 0.0;
    double min = 0.0;
    double max = 0.0;
    bool operator==(const SnrSummary&) const = default;
};

// What a row takes from the dish's diagnostics.
struct DiagnosticsCells {
    std::string self_test;
    std::string self_test_codes;
    bool dish_heating = false;
};

struct DishPosition {
    double latitude = 0.0;
    double longitude = 0.0;
    bool operator==(const DishPosition&) const = default;
};

// The row of one cycle, stamped `now_ms`. `location` and `history` are none
// when the cycle has no such reply.
Result<Row> parse_dish_status(const json::Value& status, const json::Value* location, const json::Value* history,
                              const std::optional<SnrSummary>& snr, const DiagnosticsCells* diagnostics,
                              int64_t now_ms);

// The position of a get_location reply, when it holds both coordinates.
std::optional<DishPosition> parse_dish_location(const json::Value& reply);

// "UNKNOWN_STATE", "OKAY", ...; "restricted (code:{})" for codes without a name.
std::string disablement_code_text(int32_t code);
// "UNKNOWN", "NO_LIMIT", ...; "limit (code:{})" for codes without a name.
std::string bandwidth_limit_text(int32_t code);

using CodeTable = std::string (*)(int32_t);

// An enumeration member: a number or a digit string through `table`, a name
// trimmed and upper-cased, anything else the empty text.
std::string json_enum_text(const json::Value& v, std::string_view a, std::string_view b, CodeTable table);

}  // namespace qx
