// The `diagnose` command: the support bundle (report/support_bundle.hpp)
// written into a new file for a support ticket.
//
// Thread contract: runs on the calling thread; it writes only its new file
// and `out`.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "collector/config.hpp"
#include "collector/report/support_bundle.hpp"
#include "collector/data_dir/acting_user.hpp"
#include "core/error.hpp"

namespace qx::collector {

// `args` are the arguments after "diagnose" (parse_diagnose_args): with
// -h/--help prints the help alone; else prints the inventory, writes the
// bundle into a new file in the output directory and returns 0. The file
// is named by bundle_file_name; a name already taken (a bundle of the same
// second) is left as it is and the bundle takes the next of "-2.txt",
// "-3.txt", ... in place of ".txt". A data directory the caller may not
// look into is named, with its remedy, in the bundle (where the enrolment
// would be) and as a warning. With `acting` (a run as root acting as the
// owner of the service's files), the file is created as the caller first,
// then the bundle is gathered as that owner for good (no way back to root)
// and written through the file already open. The file is named where it
// is, links on the way followed.
Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args,
                                 const BundleInputs& inputs, std::FILE* out, ActingUser* acting = nullptr);
// With `config_error`, the configuration file did not parse
// (commands/broken_config.hpp): the bundle names it.
Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args, ActingUser& acting,
                                 std::optional<std::string> config_error = std::nullopt);

}  // namespace qx::collector
