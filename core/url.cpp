#include "core/url.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qx::url {

namespace {

bool scheme_char(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of a whole address begins.
size_t authority_start(std::string_view address) {
    const size_t sep = address.find("://");
    if (sep != std::string_view::npos && sep > 0) {
        bool scheme = true;
        for (size_t i = 0; i < sep && scheme; ++i) scheme = scheme_char(address[i], i == 0);
        if (scheme) return sep + 3;
    }
    if (address.starts_with("//")) return 2;
    return 0;
}

// The length of the user information of the authority at `start` of a
// whole address (up to its last "@" before "/", "?" or "#"); npos when it
// has none.
size_t userinfo_length(std::string_view address, size_t start) {
    const size_t end = std::min(address.find_first_of("/?#", start), address.size());
    return address.substr(start, end - start).rfind('@');
}

// Appends the user information as shown: "user:***", or "***" for a user
// name alone. Empty user information is nothing to hide.
void append_shown_userinfo(std::string& out, std::string_view userinfo) {
    if (userinfo.empty()) return;
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
    out.append(kRedacted);
}

// Characters that end an authority inside a free text: the URL delimiters,
// and what never stands in a URL's authority as it is (white space, the
// double quote, the escape of a JSON string, angle brackets and the like).
// Every character user information may hold (unreserved, "%", the
// sub-delimiters with the apostrophe among them, ":") continues it, so a
// password is never cut short and shown in part.
constexpr std::string_view kTextAuthorityEnd = "/?#\"\\<>`{}|^ \t\r\n";

}  // namespace

std::string redacted_url(std::string_view address) {
    const size_t start = authority_start(address);
    const size_t at = userinfo_length(address, start);
    if (at == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, start));
    append_shown_userinfo(out, address.substr(start, at));
    out.append(address.substr(start + at));
    return out;
}

std::string without_userinfo(std::string_view address) {
    const size_t start = authority_start(address);
    const size_t at = userinfo_length(address, start);
    if (at == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, start));
    out.append(address.substr(start + at + 1));
    return out;
}

std::string redact_urls_in_text(std::string_view text) {
    std::string out;
    size_t copied = 0;
    for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
        const size_t start = sep + 3;
        if (start < copied) continue;
        const size_t end = std::min(text.find_first_of(kTextAuthorityEnd, start), text.size());
        const size_t at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, start - copied));
        append_shown_userinfo(out, text.substr(start, at));
        copied = start + at;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && text::hex_digit_value(s[i + 1]) >= 0 &&
                   text::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(text::hex_digit_value(s[i + 1]) * 16 + text::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view encoded, bool plus_is_space) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= encoded.size()) {
        size_t amp = encoded.find('&', start);
        if (amp == std::string_view::npos) amp = encoded.size();
        const std::string_view pair = encoded.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name = percent_decode(pair.substr(0, eq), plus_is_space);
        std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), plus_is_space);
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

}  // namespace qx::url
