// Factories of the sources that this build does not contain yet. Each one
// moves to its source's own module when that source is built; until then,
// naming the source fails the build of the source list with a clear error.
#include "source/registry.hpp"

namespace qx {

namespace {

Error unavailable(std::string_view name) {
    return Error(fmt::format("The {} source is not available in this build", name), ErrorKind::Unavailable);
}

}  // namespace

Result<std::unique_ptr<Source>> make_connection_source(ConnectionSettings) { return unavailable("connection"); }

}  // namespace qx
