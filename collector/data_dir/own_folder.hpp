// What a daemon may take for its data directory before it changes or
// writes anything there: a folder that is new, empty, or holds only this
// collector's own files (hand_over.hpp's first_foreign_entry). A data_dir
// naming /etc, /var/lib or a user's home by a typo, or by a configuration
// another user wrote, is refused in words: no mode is changed, no lock,
// log or record is made. And, for a run as root, a configuration file of a
// user who is neither root nor the data directory's owner: its writer
// would choose what root changes.
//
// Thread contract: plain functions of the file system, safe from any thread.
#pragma once

#include <sys/types.h>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx::collector {

// Ok when the configured data directory is not there yet or is a folder
// holding nothing but this collector's files (its store under db_path's
// name among them), whoever owns it; else the refusal, naming the first
// thing it holds that is not the collector's and the setting that named
// it.
Status refuse_foreign_data_dir(const Config& config);

// Ok unless `me` is root and the configuration file read belongs to a user
// who is neither root nor the owner of the data directory (a data
// directory not there yet has none).
Status refuse_foreign_configuration(const Config& config, uid_t me);

}  // namespace qx::collector
