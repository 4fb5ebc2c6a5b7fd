// A configuration file that does not parse, met by `status` or `diagnose`:
// they name its error and go on with what can still be read, so that the
// daemon still running on the settings it started with, its store and its
// logs stay in sight. What is read of the file is its data_dir and db_path
// lines alone, each parsed on its own (top-level lines before any table),
// with the defaults for the rest and this shell's QX_ variables over them.
// The file is the service user's: its lines go through the same parser as
// a whole file's, nothing looser.
//
// Thread contract: plain functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx::collector {

// load_config's failure to parse the file it read ("Failed to parse config
// from {path}"), as opposed to a file it could not read at all.
bool config_parse_failed(const Error& error);

// The settings of the lines of `text` (a collector.toml that does not parse
// whole) that still parse on their own: data_dir and db_path, when set on
// a top-level line before any table. Defaults for everything else.
Config readable_settings(std::string_view text);

// The loader status and diagnose use once the file did not parse: the
// file named (or found) read again, its readable settings taken, the
// environment over them. Errors: the file unreadable.
Result<LoadedConfig> load_config_past_parse_error(const std::optional<std::string>& named_path);

}  // namespace qx::collector
