// Strict JSON reading and exact JSON writing.
//
// Reading rejects duplicate keys, invalid UTF-8 and anything after the value;
// the typed accessors reject a number of the wrong kind (a float where an
// integer is expected, a negative or too large value for an unsigned field).
// Objects keep their keys in insertion order, so a writer that inserts keys
// in a fixed order writes them in that order. Writing escapes every control
// character, DEL and U+0080..U+009F included, so that a text written for a
// terminal shows them as escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace qx::json {

using Value = nlohmann::ordered_json;

Result<Value> parse_strict(std::string_view text);

// Compact form: no white space between tokens.
std::string write_compact(const Value& v);
// Pretty form: two-space indentation, "key": value.
std::string write_pretty(const Value& v);

// A JSON document, pretty, one line feed after it, as a terminal is given
// it (core/said.hpp): every control character, DEL, C1 control, line
// separator and bidirectional control in its strings written as a \u
// escape, so that the document reads the same and a terminal showing it
// acts on none of them.
Said said_json(const Value& document);

// Typed access. `what` names the field in error messages.
Result<const Value*> member(const Value& obj, std::string_view key);  // error when absent
const Value* find(const Value& obj, std::string_view key);           // nullptr when absent
Result<std::string> as_string(const Value& v, std::string_view what);
Result<bool> as_bool(const Value& v, std::string_view what);
Result<uint64_t> as_u64(const Value& v, std::string_view what);
Result<int64_t> as_i64(const Value& v, std::string_view what);
// Accepts integers too (a whole number read as a float).
Result<double> as_f64(const Value& v, std::string_view what);

}  // namespace qx::json
