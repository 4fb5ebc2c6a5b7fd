// The one lookup of the built-in domains' schemas. Start-up makes the tier
// tables of the domains found here, the rollup and retention pass rolls them
// up, and the support bundle lists their versions and column counts. A
// domain whose source is not part of this build has no schema here: its tier
// tables are not made and the bundle says it is not available.
//
// Thread contract: the table and the schemas it points at are immutable and
// live for the whole program; the lookup is safe from any thread.
#pragma once

#include <string_view>

#include "core/schema/schema.hpp"

namespace qx {

// The schema of the built-in domain `domain` (one of kBuiltinDomainKeys),
// or nullptr while its source is not part of this build or for any other key.
const SourceSchema* builtin_schema(std::string_view domain);

}  // namespace qx
