// The one reader of "host:port": where the host ends, what a port's number
// is, and the two faults a bracketed literal can have.
#include "core/host_port.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(HostPort, SplitsWhereTheHostEnds) {
    struct Case {
        std::string_view text;
        HostPortFault fault;
        std::string_view host, name;
        bool bracketed;
        std::optional<std::string_view> port;
    };
    using F = HostPortFault;
    const Case cases[] = {
        {"10.0.0.1:443", F::None, "10.0.0.1", "10.0.0.1", false, "443"},
        {"localhost", F::None, "localhost", "localhost", false, std::nullopt},
        {"host:", F::None, "host", "host", false, ""},
        {":80", F::None, "", "", false, "80"},
        {"", F::None, "", "", false, std::nullopt},
        // Unbracketed, the last ":" ends the host.
        {"::1:80", F::None, "::1", "::1", false, "80"},
        {"a:b:c", F::None, "a:b", "a:b", false, "c"},
        // Bracketed, the first "]" does, and only a port may follow.
        {"[fd00::1]:9200", F::None, "[fd00::1]", "fd00::1", true, "9200"},
        {"[fd00::1]", F::None, "[fd00::1]", "fd00::1", true, std::nullopt},
        {"[fd00::1]:", F::None, "[fd00::1]", "fd00::1", true, ""},
        {"[fe80::1%2]:443", F::None, "[fe80::1%2]", "fe80::1%2", true, "443"},
        {"[]:1", F::None, "[]", "", true, "1"},
        {"[::1]:80:90", F::None, "[::1]", "::1", true, "80:90"},
        {"[fd00::1", F::UnclosedBracket, "", "", false, std::nullopt},
        {"[::1]x:80", F::JunkAfterBracket, "[::1]", "::1", true, std::nullopt},
        {"[::1]]", F::JunkAfterBracket, "[::1]", "::1", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HostPortSplit s = split_host_port(c.text);
        EXPECT_EQ(s.fault, c.fault);
        EXPECT_EQ(s.ok(), c.fault == F::None);
        EXPECT_EQ(s.parts.host, c.host);
        EXPECT_EQ(s.parts.name, c.name);
        EXPECT_EQ(s.parts.bracketed, c.bracketed);
        EXPECT_EQ(s.parts.port, c.port);
    }
}

TEST(HostPort, ReadsAPortsNumber) {
    struct Case {
        std::string_view text;
        std::optional<uint16_t> refused_sign, allowed_sign;
    };
    const Case cases[] = {
        {"443", 443, 443},
        {"0", 0, 0},
        {"65535", 65535, 65535},
        {"065535", 65535, 65535},
        {"65536", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"+80", std::nullopt, 80},
        {"++80", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 80", std::nullopt, std::nullopt},
        {"80 ", std::nullopt, std::nullopt},
        {"8O", std::nullopt, std::nullopt},
        {"\xd9\xa8", std::nullopt, std::nullopt},  // a digit of another script
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_port(c.text), c.refused_sign);
        EXPECT_EQ(parse_port(c.text, PortSign::Refused), c.refused_sign);
        EXPECT_EQ(parse_port(c.text, PortSign::Allowed), c.allowed_sign);
    }
}

}  // namespace
}  // namespace qx
