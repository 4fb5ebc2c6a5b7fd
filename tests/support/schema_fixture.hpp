// A plain column for synthetic schemas in tests and benchmarks.
#pragma once

#include <string>
#include <utility>

#include "core/schema/schema.hpp"

namespace qx::test {

inline ColumnDef make_column(std::string name, ValueType type, ColumnKind kind) {
    ColumnDef c;
    c.name = std::move(name);
    c.label = c.name;
    c.value_type = type;
    c.kind = kind;
    return c;
}

}  // namespace qx::test
