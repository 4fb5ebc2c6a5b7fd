/*
 * Checks configured source names against a fixed list and builds the error for the first unknown
 * name.
 */
#include "source/source_names.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qx {

namespace {

// "link" is accepted here but is left out of kKnownSourceNamesText, so errors never list it.
constexpr std::string_view kSourceNamesKnown[] = {"host", "starlink", "connection", "ping", "link"};

}  // namespace

std::optional<std::string> first_unknown_source_name(std::span<const std::string> names) {
    for (const auto& name : names)
        if (std::find(std::begin(kSourceNamesKnown), std::end(kSourceNamesKnown), name) == std::end(kSourceNamesKnown))
            return name;
    return std::nullopt;
}

Error unknown_source_name(std::string_view name) {
    return make_error("Unknown QX_SOURCES entry '{}' (known: {})", text::shown_visibly(name), kKnownSourceNamesText);
}

Status validate_source_names(std::span<const std::string> names) {
    if (auto name = first_unknown_source_name(names)) return unknown_source_name(*name);
    return {};
}

}  // namespace qx
