// The one reader of a "host:port" text: "host", "host:port", "[v6]" and
// "[v6]:port", split where the host ends, and the one reader of a port's
// number. Each caller decides what it requires beyond the split (a port
// given, a non-zero one, an empty host refused); the split and the number
// read the same everywhere.
//
//   "10.0.0.1:443"    host "10.0.0.1",   port "443"
//   "[fd00::1]:9200"  host "[fd00::1]",  name "fd00::1", port "9200"
//   "[fd00::1]"       host "[fd00::1]",  no port
//   "::1:80"          host "::1",        port "80" (unbracketed: the last ":")
//   "host:"           host "host",       port "" (given, empty)
//   "[fd00::1"        UnclosedBracket;  "[fd00::1]x"  JunkAfterBracket
//
// Thread contract: pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qx {

struct HostPort {
    // The host as written, a literal's brackets included.
    std::string_view host;
    // The host without a literal's brackets.
    std::string_view name;
    bool bracketed = false;
    // The text after the ":" that ends the host; none when no ":" does.
    std::optional<std::string_view> port;
};

enum class HostPortFault : uint8_t {
    None,
    UnclosedBracket,   // a "[" with no "]"
    JunkAfterBracket,  // something other than ":" after the "]"
};

struct HostPortSplit {
    HostPort parts;
    HostPortFault fault = HostPortFault::None;
    bool ok() const { return fault == HostPortFault::None; }
};

// Splits `text`: a text that opens with "[" holds its host up to the first
// "]", after which only ":" and the port may follow; any other text splits
// at its last ":", or is all host when it has none.
HostPortSplit split_host_port(std::string_view text);

// Whether a port's number may be written after a "+" ("+443"): some older
// settings took one and still do; nothing new should.
enum class PortSign : uint8_t { Refused, Allowed };

// A port's number: one or more ASCII digits (after one "+" where allowed),
// at most 65535. Zero is a number here; a caller that needs a port to
// connect to refuses it itself.
std::optional<uint16_t> parse_port(std::string_view text, PortSign sign = PortSign::Refused);

}  // namespace qx
