// Feeds arbitrary bytes to the host:port reader. What it splits puts back
// together into the text it was given, a bracketed host is the literal's
// brackets around its name, and a port's number reads back as its digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/host_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qx::HostPortSplit split = qx::split_host_port(text);
    if (split.ok()) {
        const qx::HostPort& p = split.parts;
        std::string again(p.host);
        if (p.port) again += ":" + std::string(*p.port);
        if (again != text) std::abort();
        if (p.bracketed ? std::string("[") + std::string(p.name) + "]" != p.host : p.name != p.host) std::abort();
        if (p.bracketed && p.name.find(']') != std::string_view::npos) std::abort();
        if (!p.bracketed && p.port && p.port->find(':') != std::string_view::npos) std::abort();
    } else if (!text.starts_with('[')) {
        std::abort();
    }
    for (auto sign : {qx::PortSign::Refused, qx::PortSign::Allowed}) {
        const auto port = qx::parse_port(text, sign);
        if (!port) continue;
        std::string_view digits = text;
        if (digits.starts_with('+')) {
            if (sign == qx::PortSign::Refused) std::abort();
            digits.remove_prefix(1);
        }
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (std::to_string(*port) != digits) std::abort();
    }
    return 0;
}
