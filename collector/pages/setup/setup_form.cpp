/*
 * Decodes the setup form by matching each decoded pair against a fixed table of names and member
 * pointers, writing each match straight into a SetupForm. One seen flag per table entry catches a
 * repeated field, and only server and token are required.
 */
#include "collector/pages/setup/setup_form.hpp"

#include <iterator>

#include "core/url.hpp"

namespace qx::collector {

namespace {

struct FieldSlot {
    std::string_view name;
    std::string SetupForm::*member;
};
// The order matters: seen[0] and seen[1] below are checked as server and token.
constexpr FieldSlot kFields[] = {
    {"server", &SetupForm::server}, {"token", &SetupForm::token}, {"name", &SetupForm::name},
    {"loc", &SetupForm::loc},       {"lat", &SetupForm::lat},     {"lon", &SetupForm::lon},
    {"starlink_addr", &SetupForm::starlink_addr},
};

}  // namespace

Result<SetupForm> decode_setup_form(std::string_view body) {
    SetupForm form;
    bool seen[std::size(kFields)] = {};
    for (const auto& [key, value] : url::decode_pairs(body, true)) {
        for (size_t i = 0; i < std::size(kFields); ++i) {
            if (kFields[i].name != key) continue;
            // Fails on the second occurrence even when both values are valid, so
            // "server=a&server=b" is an error.
            if (seen[i]) return make_error("duplicate field `{}`", key);
            seen[i] = true;
            // An empty value still counts as sent, so "server=&token=x" passes with an empty
            // server.
            form.*(kFields[i].member) = value;
        }
    }
    if (!seen[0]) return Error("missing field `server`");
    if (!seen[1]) return Error("missing field `token`");
    return form;
}

}  // namespace qx::collector
