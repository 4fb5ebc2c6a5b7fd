// The `enrol` subcommand: enrols this collector with a fleet server from the
// command line, with prompts for what is missing when a person is at the
// terminal (the token read unseen), each failed attempt and each warning of
// the enrolment shown on the console's error stream as it happens. It holds
// the claim on enrolling the collector (enrolment/enrol_lock.hpp) while it
// enrols: a second enrolment of the same one is refused, its holder named.
//
// Thread contract: one command at a time per process, on its caller's
// thread; a secret prompt changes the terminal's modes (and the handlers of
// the signals that end the process) until its answer is read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collector/config.hpp"
#include "collector/console/console.hpp"
#include "collector/data_dir/acting_user.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/enrolment/identity.hpp"
#include "core/error.hpp"

namespace qx::collector {

// What the command uses of its neighbours; tests replace them.
struct EnrolServices {
    ConfigLoader load_config;
    // The normalised form (scheme://host:port) of an operator's dish address.
    std::function<Result<std::string>(std::string_view)> parse_dish_address;
    // Whether the data directory holds a complete identity.
    std::function<bool(const std::filesystem::path&)> identity_exists;
    std::function<Result<EnrolledConfig>(const std::optional<std::string>& name, const std::string& server,
                                         const std::string& token, const std::filesystem::path& data_dir,
                                         const EnrolControl& control)>
        enrol_collector;
    // The service manager's drop-in directory, searched for QX_SERVER/QX_TOKEN.
    std::filesystem::path dropin_dir;
    // A run as root acts as the owner of the service's files through it
    // (acting_user.hpp); none: the process's ids as they are.
    ActingUser* acting = nullptr;
    // Whether a daemon holds the data directory now, to pick the identity
    // up; not given: taken as one that does.
    std::function<bool(const std::filesystem::path&)> daemon_runs;
};

// The real neighbours, the process's configuration and the systemd drop-in directory.
EnrolServices default_enrol_services();

// `args` are the arguments after "enrol" (parse_enrol_args); with -h or
// --help among them it prints its help and does nothing else. Prompts are
// asked only when the console is interactive. A refused command line, and
// a server or token still missing after them, is a usage error.
Status run_enrol(std::span<const std::string> args, const EnrolServices& services, Console& console);

// run_enrol with the real neighbours on the process's standard input and output.
Status enrol_command(std::span<const std::string> args);

// Asks for one value: prints "<label>: ", reads a line and cleans it.
// Nothing for an empty answer or the end of input. A secret is read with
// the terminal's echo off (when the input is a terminal), as a password is;
// the terminal still shows the line's end.
Result<std::optional<std::string>> prompt_line(const Said& label, Console& console, bool secret = false);

}  // namespace qx::collector
