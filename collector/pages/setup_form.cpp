/*
 * Decodes a form-encoded setup body into a SetupForm. The body is split on '&', and each pair is
 * split at its first '='. Both halves are URL-decoded, and a table of member pointers routes each
 * known key to its field. Unknown keys are ignored, a repeated known key is refused, and server
 * and token must both be present.
 */
#include "collector/pages/setup_form.hpp"

#include <iterator>

#include "core/text.hpp"

namespace qx::collector {

std::string url_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // '+' becomes a space and a valid "%XY" escape becomes one byte. For example, "a%2Fb+c"
        // decodes to "a/b c". A '%' not followed by two hex digits is kept as it stands.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() &&
                   text::hex_digit_value(s[i + 1]) >= 0 && text::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

struct FieldSlot {
    std::string_view name;
    std::string SetupForm::*member;
};
// The order matters: decode_setup_form checks seen[0] and seen[1] as server and token.
constexpr FieldSlot kFields[] = {
    {"server", &SetupForm::server}, {"token", &SetupForm::token}, {"name", &SetupForm::name},
    {"loc", &SetupForm::loc},       {"lat", &SetupForm::lat},     {"lon", &SetupForm::lon},
    {"starlink_addr", &SetupForm::starlink_addr},
};

}  // namespace

Result<SetupForm> decode_setup_form(std::string_view body) {
    SetupForm form;
    bool seen[std::size(kFields)] = {};
    size_t start = 0;
    // Using '<=' lets the segment after the last '&' be read. That segment ends at body.size(),
    // which sets start past the end and stops the loop.
    while (start <= body.size()) {
        size_t amp = body.find('&', start);
        if (amp == std::string_view::npos) amp = body.size();
        const std::string_view pair = body.substr(start, amp - start);
        start = amp + 1;
        // Empty segments are skipped, as in "a=1&&b=2" or a trailing '&'.
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // A pair with no '=' makes the whole pair the key and leaves the value empty.
        const std::string key = url_decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
        for (size_t i = 0; i < std::size(kFields); ++i) {
            if (kFields[i].name != key) continue;
            // Names are compared after decoding, so "server" and "serv%65r" count as the same
            // field.
            if (seen[i]) return make_error("duplicate field `{}`", key);
            seen[i] = true;
            form.*(kFields[i].member) = value;
        }
    }
    if (!seen[0]) return Error("missing field `server`");
    if (!seen[1]) return Error("missing field `token`");
    return form;
}

}  // namespace qx::collector
