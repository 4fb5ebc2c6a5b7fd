/*
 * Finds the diagnostics payload under either key spelling, or takes the reply itself when neither
 * is present. It yields a snapshot only when that payload carries self-test text; the codes and
 * the heating flag are optional extras.
 */
#include "source/dish/dish_diagnostics.hpp"

#include "source/dish/dish_json.hpp"

namespace qx {

std::optional<DiagnosticsSnapshot> diagnostics_snapshot_from_reply(const json::Value& reply, int64_t now_ms) {
    const json::Value& d = dish::payload(reply, "dishGetDiagnostics", "dish_get_diagnostics");
    if (!d.is_object()) return std::nullopt;
    DiagnosticsSnapshot snap;
    snap.self_test = dish::text_of(d, "hardwareSelfTest", "hardware_self_test");
    // A missing or empty self-test discards the whole reply, which is how self_test stays
    // non-empty.
    if (snap.self_test.empty()) return std::nullopt;
    if (const json::Value* codes = dish::member2(d, "hardwareSelfTestCodes", "hardware_self_test_codes");
        codes && codes->is_array()) {
        for (const json::Value& c : *codes) {
            // Non-string codes are skipped without a separator, so ["A", 3, "B"] gives "A,B".
            if (!c.is_string()) continue;
            if (!snap.self_test_codes.empty()) snap.self_test_codes += ',';
            snap.self_test_codes += c.get_ref<const std::string&>();
        }
    }
    if (const json::Value* alerts = dish::member2(d, "alerts"))
        snap.dish_heating = dish::flag_of(*alerts, "dishIsHeating", "dish_is_heating") != 0;
    snap.fetched_at_ms = now_ms;
    return snap;
}

}  // namespace qx
