/*
 * Splits a host:port text into the host as written, its name without brackets and an optional
 * port, and reads a port's number through text::parse_u16, refusing a leading "+" unless the
 * caller allows one.
 */
#include "core/host_port.hpp"

#include "core/text.hpp"

namespace qx {

HostPortSplit split_host_port(std::string_view text) {
    HostPortSplit out;
    HostPort& p = out.parts;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            out.fault = HostPortFault::UnclosedBracket;
            return out;
        }
        p.host = text.substr(0, close + 1);
        // close - 1 is the name's length: in "[fd00::1]:9200" close is 8, so the name is the 7
        // bytes from offset 1, "fd00::1".
        p.name = text.substr(1, close - 1);
        p.bracketed = true;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                out.fault = HostPortFault::JunkAfterBracket;
                return out;
            }
            p.port = after.substr(1);
        }
        return out;
    }
    // With no ":" rfind gives npos, substr(0, npos) keeps the whole text as host, and the port
    // stays unset.
    const size_t colon = text.rfind(':');
    p.host = text.substr(0, colon);
    p.name = p.host;
    if (colon != std::string_view::npos) p.port = text.substr(colon + 1);
    return out;
}

std::optional<uint16_t> parse_port(std::string_view text, PortSign sign) {
    if (text.starts_with('+') && sign == PortSign::Refused) return std::nullopt;
    return text::parse_u16(text);
}

}  // namespace qx
