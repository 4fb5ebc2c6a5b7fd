#include "source/dish/dish_address.hpp"

#include <fmt/format.h>

#include "core/env.hpp"
#include "core/host_port.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx {

namespace {

// ASCII tests only, so the C locale has no say in what counts as a letter or digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Characters of a URI component that take part in no delimiter of the
// component itself; `extra` lists the further characters it allows. The
// error quotes the character found only when `quote`.
Status check_chars(std::string_view part, std::string_view what, std::string_view extra, bool quote = true) {
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // A "%" must be followed by two hex digits, which the loop then skips: "%2F" passes,
            // while "%2" and "%G1" fail.
            if (i + 2 >= part.size() || !is_hex(part[i + 1]) || !is_hex(part[i + 2]))
                return make_error("invalid percent-encoding in {}", what);
            i += 2;
            continue;
        }
        if (is_unreserved(c) || is_sub_delim(c) || extra.find(c) != std::string_view::npos) continue;
        // User information is checked unquoted, so no character of a password reaches this error
        // text.
        if (!quote) return make_error("invalid character in {}", what);
        return make_error("invalid character {:?} in {}", std::string(1, c), what);
    }
    return {};
}

}  // namespace

Result<DishUri> parse_dish_uri(std::string_view s) {
    DishUri u;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return make_error("missing scheme");
    u.scheme = s.substr(0, colon);
    for (char c : u.scheme)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return make_error("invalid character {:?} in scheme", std::string(1, c));
    std::string_view rest = s.substr(colon + 1);
    if (rest.starts_with("//")) {
        u.has_authority = true;
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // `rest` keeps the delimiter that ended the authority, so the final check sees the path,
        // query or fragment whole.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // User information that a "/", "?" or "#" in its password cut short,
        // as the addresses shown read it: no part of it is quoted, neither
        // as a host nor as a port.
        if (url::userinfo_cut_short(s))
            return make_error(
                "the user information holds a \"/\", \"?\" or \"#\" as it is, which ends it early; write them "
                "as %2F, %3F and %23");
        // The last "@" separates user information from the host; an unencoded "@" earlier on is
        // then rejected by check_chars, which does not allow it there.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            // Not even one character of it is quoted.
            QX_TRY(check_chars(authority.substr(0, at), "user information", ":", false));
            authority.remove_prefix(at + 1);
            u.has_userinfo = true;
        }
        const HostPortSplit split = split_host_port(authority);
        if (split.fault == HostPortFault::UnclosedBracket) return make_error("unterminated IP literal");
        u.host = split.parts.host;
        // The literal's characters are checked before JunkAfterBracket is reported, so a bad
        // character inside the brackets is the error named first.
        if (split.parts.bracketed) QX_TRY(check_chars(split.parts.name, "IP literal", ":"));
        if (split.fault == HostPortFault::JunkAfterBracket) return make_error("invalid character after IP literal");
        if (!split.parts.bracketed) QX_TRY(check_chars(u.host, "host", ""));
        const std::string_view port_text = split.parts.port.value_or("");
        // An absent or empty port leaves u.port unset, so callers apply their own default.
        if (!port_text.empty()) {
            auto port = parse_port(port_text);
            if (!port) return make_error("invalid port {:?}", std::string(port_text));
            u.port = *port;
        }
    }
    // Path, query and fragment: any character a URI may hold.
    QX_TRY(check_chars(rest, "path, query or fragment", ":@/?#[]"));
    return u;
}

Result<DishUri> read_dish_address(std::string_view address) {
    auto uri = parse_dish_uri(address);
    if (!uri)
        return std::move(uri).error().context(fmt::format("invalid terminal address {}", url::redacted_url(address)));
    return uri;
}

namespace {

enum class DishUserInfo { Refuse, Drop };

// The address as given, in an error: its password hidden, its control
// characters visible.
std::string shown_dish_input(std::string_view input) { return text::shown_visibly(url::redacted_url(input)); }

Result<std::string> normalise_dish_address(std::string_view input, DishUserInfo userinfo) {
    std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return make_error("the dish address is empty");
    std::string candidate = trimmed.find("://") != std::string_view::npos ? std::string(trimmed)
                                                                           : fmt::format("http://{}", trimmed);
    auto uri = parse_dish_uri(candidate);
    if (!uri)
        return std::move(uri).error().context(fmt::format("invalid terminal address {}", shown_dish_input(input)));
    if (!uri->has_authority || uri->host.empty())
        return make_error("invalid terminal address {}: no host", shown_dish_input(input));
    std::string host(uri->host);
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = fmt::format("[{}]", host);
    std::string normalised = fmt::format("{}://{}:{}", uri->scheme, host, uri->port.value_or(kDefaultDishPort));
    // The check comes after the normalised text is built so the error can offer it, without user
    // information, as the form to write.
    if (uri->has_userinfo && userinfo == DishUserInfo::Refuse)
        return make_error("the dish's address takes no user name or password (its API asks for none): give it as {}",
                          normalised)
            .context(fmt::format("invalid terminal address {}", shown_dish_input(input)));
    return normalised;
}

}  // namespace

Result<std::string> parse_dish_address(std::string_view input) {
    return normalise_dish_address(input, DishUserInfo::Refuse);
}

std::string resolve_dish_address(const std::optional<std::string>& configured) {
    std::string chosen;
    // Precedence: a non-blank QX_STARLINK_ADDR, then a non-blank configured value, then the
    // default, which is returned as it is without normalising.
    if (auto v = env_non_blank("QX_STARLINK_ADDR")) chosen = std::move(*v);
    else if (configured && !text::is_blank(*configured)) chosen = *configured;
    else return std::string(kDefaultDishAddr);
    auto normalised = normalise_dish_address(chosen, DishUserInfo::Drop);
    // Text that does not normalise is returned raw, so dish_address_unusable can still read it and
    // report why.
    return normalised ? std::move(*normalised) : chosen;
}

std::optional<std::string> dish_address_unusable(const std::optional<std::string>& configured) {
    const std::string address = resolve_dish_address(configured);
    auto read = read_dish_address(address);
    if (read) return std::nullopt;
    // Why the text as written does not read, which is what to correct.
    auto normalised = normalise_dish_address(address, DishUserInfo::Drop);
    // When the text normalises, read_dish_address's own error is the reason. Otherwise the
    // normalising error is used; it shows the input redacted, with its control characters visible,
    // and says what to correct.
    const Error& why = normalised ? read.error() : normalised.error();
    // Names QX_STARLINK_ADDR exactly when resolve_dish_address would have taken it, by the same
    // non-blank test.
    return fmt::format("{} holds no dish address ({})",
                       env_non_blank("QX_STARLINK_ADDR") ? "QX_STARLINK_ADDR" : "starlink_addr", why.compact());
}

std::string router_address() { return env_utf8("QX_ROUTER_ADDR").value_or(std::string(kDefaultRouterAddr)); }

std::optional<std::string> dish_bind_interface() {
    auto v = env_utf8("QX_STARLINK_BIND_INTERFACE");
    // Unlike router_address, an empty value counts as unset here.
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace qx
