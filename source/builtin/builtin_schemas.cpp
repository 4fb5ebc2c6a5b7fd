#include "source/builtin/builtin_schemas.hpp"

#include "source/dish/starlink_schema.hpp"
#include "source/host/host.hpp"
#include "source/network/connection_state.hpp"
#include "source/network/ping.hpp"

namespace qx {

namespace {

// One line per built-in source that is part of this build (with the include
// of its header above); the order does not matter.
constexpr const SourceSchema& (*kBuiltinSchemas[])() = {
    &host_schema,
    &starlink_schema,
    &connection_schema,
    &ping_schema,
};

}  // namespace

const SourceSchema* builtin_schema(std::string_view domain) {
    for (auto schema : kBuiltinSchemas)
        if (const SourceSchema& s = schema(); s.domain_key == domain) return &s;
    return nullptr;
}

}  // namespace qx
