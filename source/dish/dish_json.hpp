// Reading rules shared by every reader of the dish's replies, which arrive as
// JSON text: camelCase keys, 64-bit integers as strings, enumerations by
// name, NaN and infinities as "NaN", "Infinity" and "-Infinity", default
// values left out. A missing or unusable value never fails a read; each
// reader falls back to its own default.
//
// Thread contract: pure functions over borrowed values; safe from any thread.
// Returned pointers point into the value passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace qx::dish {

// The member `a` of `v`, or `b` when `a` is absent (an `a` present with an
// unusable value is not replaced by `b`). Nullptr when `v` is no object or
// has neither. An empty `b` means one spelling only.
const json::Value* member2(const json::Value& v, std::string_view a, std::string_view b = {});

// The first of the members `a`, `b` that `reply` holds, else `reply` itself:
// how a reply's payload is found.
const json::Value& payload(const json::Value& reply, std::string_view a, std::string_view b);

// A number, or a string that is wholly a decimal floating-point number
// ("inf", "infinity", "nan" in any case accepted), as a float.
std::optional<double> number_value(const json::Value& v);

// number_value of member2(v, a, b).
std::optional<double> json_number(const json::Value& v, std::string_view a, std::string_view b = {});

// Drops the fraction; NaN gives 0, values beyond the range the largest or
// smallest 64-bit value.
int64_t integer_of(double x);

// x rounded to 1 (or 3) decimals, halves away from zero.
double one_decimal(double x);
double three_decimals(double x);

// The member when it is a non-empty string, else the empty text.
std::string text_of(const json::Value& v, std::string_view a, std::string_view b = {});

// 1 for a boolean true member, 0 otherwise.
int64_t flag_of(const json::Value& v, std::string_view a, std::string_view b = {});

// A positive whole count: a JSON integer from 1 to 2^63 - 1, or a string of
// decimal digits with an optional "+" (no overflow of 64 bits). None for
// anything else, 0 included.
std::optional<uint64_t> positive_count(const json::Value* v);

}  // namespace qx::dish
