/*
 * Tolerant accessors over parsed dish replies. member2 resolves a key under either spelling, and
 * the value readers build on it. A missing, mistyped or unparsable member becomes an empty
 * optional, empty text or zero, never an error.
 */
#include "source/dish/dish_json.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace qx::dish {

const json::Value* member2(const json::Value& v, std::string_view a, std::string_view b) {
    if (!v.is_object()) return nullptr;
    if (const json::Value* found = json::find(v, a)) return found;
    if (b.empty()) return nullptr;
    return json::find(v, b);
}

const json::Value& payload(const json::Value& reply, std::string_view a, std::string_view b) {
    // find is tried only on objects; any other reply comes back unchanged as its own payload.
    if (const json::Value* inner = reply.is_object() ? json::find(reply, a) : nullptr) return *inner;
    if (const json::Value* inner = reply.is_object() ? json::find(reply, b) : nullptr) return *inner;
    return reply;
}

std::optional<double> number_value(const json::Value& v) {
    if (v.is_number()) return v.get<double>();
    // Lets numbers the reply writes as text, such as "NaN" or "Infinity", read as floats.
    if (v.is_string()) return text::parse_f64(v.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> json_number(const json::Value& v, std::string_view a, std::string_view b) {
    const json::Value* m = member2(v, a, b);
    if (!m) return std::nullopt;
    return number_value(*m);
}

int64_t integer_of(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a double; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    // Casting an out-of-range double to int64 is undefined, so both ends are clamped first. -2^63
    // itself is not below -limit, and its cast is exact.
    if (x >= limit) return std::numeric_limits<int64_t>::max();
    if (x < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// std::round sends halves away from zero, so 0.25 gives 0.3 and -0.25 gives -0.3.
double one_decimal(double x) { return std::round(x * 10.0) / 10.0; }
double three_decimals(double x) { return std::round(x * 1000.0) / 1000.0; }

std::string text_of(const json::Value& v, std::string_view a, std::string_view b) {
    const json::Value* m = member2(v, a, b);
    if (!m || !m->is_string()) return {};
    return m->get<std::string>();
}

int64_t flag_of(const json::Value& v, std::string_view a, std::string_view b) {
    const json::Value* m = member2(v, a, b);
    return m && m->is_boolean() && m->get<bool>() ? 1 : 0;
}

std::optional<uint64_t> positive_count(const json::Value* v) {
    if (!v) return std::nullopt;
    std::optional<uint64_t> n;
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        // Unsigned values above 2^63 - 1 are refused, keeping counts within the signed range.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) n = u;
    } else if (v->is_number_integer()) {
        int64_t i = v->get<int64_t>();
        // Zero and negative integers leave n empty. A float such as 3.0 matches no branch and also
        // gives none.
        if (i > 0) n = static_cast<uint64_t>(i);
    } else if (v->is_string()) {
        n = text::parse_u64(v->get_ref<const std::string&>());
    }
    // A string such as "0" parses but is still refused here.
    if (!n || *n == 0) return std::nullopt;
    return n;
}

}  // namespace qx::dish
