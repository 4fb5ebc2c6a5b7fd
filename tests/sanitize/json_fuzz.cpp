// Feeds arbitrary bytes to the strict JSON reader. It must answer with a
// value or an error, never end the process; what it accepts must be written
// and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qx::json::parse_strict(text);
    if (!value.ok()) return 0;
    auto again = qx::json::parse_strict(qx::json::write_compact(*value));
    if (!again.ok() || *again != *value) std::abort();
    if (!qx::json::parse_strict(qx::json::write_pretty(*value)).ok()) std::abort();
    // The typed accessors answer every kind of value.
    (void)qx::json::as_u64(*value, "v");
    (void)qx::json::as_i64(*value, "v");
    (void)qx::json::as_f64(*value, "v");
    (void)qx::json::as_string(*value, "v");
    (void)qx::json::as_bool(*value, "v");
    (void)qx::json::member(*value, "v");
    return 0;
}
