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

// Whether `s` is a port as a URL writes one: decimal digits, at most 65535.
bool is_port(std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos && text::parse_u16(s).has_value();
}

// The length of the user information at the start of `rest`, the address
// (or the word of a text) from its authority on; npos when it has none.
// The authority ends at the first "/", "?" or "#" and its user information
// at its last "@". A password holding one of those three as it is ends the
// authority early ("u:S3c/r3t@host" reads as host "u", port "S3c", path
// "/r3t@host"), so the user information runs to the last "@" of `rest`
// when that lies after a "#" (a fragment is never sent, so an "@" in one
// belongs to no address dialled), whatever the authority holds, or when
// the authority has no "@" but a ":" that starts no port (and stands in no
// IPv6 literal).
size_t userinfo_length(std::string_view rest) {
    const size_t last_at = rest.rfind('@');
    if (last_at == std::string_view::npos) return std::string_view::npos;
    if (const size_t hash = rest.find('#'); hash < last_at) return last_at;
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) return at;
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos || authority.substr(0, colon).find('[') != std::string_view::npos ||
        is_port(authority.substr(colon + 1)))
        return std::string_view::npos;
    return last_at;
}

// Appends the user information as shown: "user:***", or "***" for a user
// name alone. Empty user information is nothing to hide.
void append_shown_userinfo(std::string& out, std::string_view userinfo) {
    if (userinfo.empty()) return;
    const size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
    out.append(kRedacted);
}

// Characters that end an address's word inside a free text: what never
// stands in a URL as it is (white space, the double quote, the escape of a
// JSON string, angle brackets and the like). Every character user
// information may hold (unreserved, "%", the sub-delimiters with the
// apostrophe among them, ":") continues it, and so do "/", "?" and "#",
// which a password may hold as it is, so a password is never cut short and
// shown in part.
constexpr std::string_view kTextWordEnd = "\"\\<>`{}|^ \t\r\n";

}  // namespace

bool has_scheme(std::string_view address) {
    const size_t sep = address.find("://");
    return sep != std::string_view::npos && sep > 0 && authority_start(address) == sep + 3;
}

std::string redacted_url(std::string_view address) {
    const size_t start = authority_start(address);
    const size_t at = userinfo_length(address.substr(start));
    if (at == std::string_view::npos) return std::string(address);
    std::string out(address.substr(0, start));
    append_shown_userinfo(out, address.substr(start, at));
    out.append(address.substr(start + at));
    return out;
}

bool userinfo_cut_short(std::string_view address) {
    const std::string_view rest = address.substr(authority_start(address));
    const size_t at = userinfo_length(rest);
    return at != std::string_view::npos && rest.substr(0, at).find_first_of("/?#") != std::string_view::npos;
}

std::string without_userinfo(std::string_view address) {
    const size_t start = authority_start(address);
    const size_t at = userinfo_length(address.substr(start));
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
        const size_t end = std::min(text.find_first_of(kTextWordEnd, start), text.size());
        const size_t at = userinfo_length(text.substr(start, end - start));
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

namespace {

// Whether a token's word ends at `c`: where an address's word ends in a
// text, or at any control character (the start of a colour's escape).
bool token_word_end(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || kTextWordEnd.find(c) != std::string_view::npos;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string hide_tokens_in_text(std::string_view text) {
    static constexpr std::string_view kIdStart = "tok";
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find(kIdStart); at != std::string_view::npos; at = text.find(kIdStart, at + 1)) {
        if (at < copied) continue;
        size_t dot = at + kIdStart.size();
        while (dot < text.size() && text[dot] >= '0' && text[dot] <= '9') ++dot;
        const bool has_digits = dot > at + kIdStart.size();
        if (!has_digits && at > 0 && ascii_letter(text[at - 1])) continue;
        if (dot + 1 >= text.size() || text[dot] != '.' || token_word_end(text[dot + 1])) continue;
        size_t end = dot + 1;
        while (end < text.size() && !token_word_end(text[end])) ++end;
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, dot + 1 - copied));
        out.append(kRedacted);
        copied = end;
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
