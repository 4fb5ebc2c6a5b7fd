// The one refusal of the one-shot commands run by a user who may not look
// into the data directory (it is 0700 and belongs to the user the daemon
// runs as), with its remedy.
//
// Thread contract: plain functions of the file system, safe from any thread.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace qx::collector {

// Refuses, naming the first of the data directory and its enrolled.json
// that the caller is denied looking at: a data directory that a folder
// above it keeps this user from, so named; its enrolled.json in the words
// of `permission_denied_reading` (permission_words.hpp). Any other failure
// to look (a missing file) is no refusal here.
Status check_data_dir_readable(const std::filesystem::path& data_dir);

}  // namespace qx::collector
