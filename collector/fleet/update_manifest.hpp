// The reader of the self-update's manifest: the JSON document the update
// server publishes, reduced to the package the collector downloads.
//
// Thread contract: pure functions, safe from any thread; results are the
// caller's.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// How the name of a package artefact ends, in a manifest and on disk.
inline constexpr std::string_view kArtefactSuffix = ".pkg";

// The package a manifest names for a version.
struct UpdateArtefact {
    std::string url;
    std::string sha256;  // 64 characters, lower case
};

// The artefact of a manifest body (read as UTF-8, each invalid part becoming
// U+FFFD) when its "version" equals `version`: among the members of its
// "artifacts" object whose names end in ".pkg", the first in byte order,
// which must hold a non-empty "url" and a 64-character "sha256". The errors
// name what is wrong ("manifest is not JSON", "manifest version {} does not
// match the commanded {} - racing a publish?", "manifest has no artifacts",
// "no .pkg artefact in the manifest", "artefact entry is missing url or
// sha256").
Result<UpdateArtefact> read_update_manifest(std::string_view body, std::string_view version);

}  // namespace qx::collector
