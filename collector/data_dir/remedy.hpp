// The shell commands the collector prints for a person to paste, made here
// and nowhere else: each after the judgement of what it names
// (data_dir/hand_over.hpp), each path in it one shell word that a paste
// cannot split (core/said.hpp's shell_word: none with a control character
// in it), each line indented below the words that explain it. A path the
// judgement refuses, or that cannot be one such word, gets no command: the
// caller says so in words. Root pastes these later, as they stand; so no
// command here runs anything as the service's user on root's terminal, and
// none writes into a folder that someone else could have made first.
//
// Thread contract: plain functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "collector/data_dir/hand_over.hpp"
#include "core/said.hpp"

namespace qx::collector {

// "  sudo chown [-R] <user>: <path>": gives the judged path to `user`; none
// when the judgement refused it or its path is no one shell word.
std::optional<Said> chown_command(const HandOver& judged, uid_t user, bool recursive);

// "  sudo chown -R <user>: <path> <path> ...": gives each judged path to
// `user`; none when there is none to give.
std::optional<Said> chown_all_command(const std::vector<HandOver>& judged, uid_t user);

// "  sudo install -d -o <user> -g <group> -m 0700 <path>": makes the judged
// folder for `user`; none as chown_command.
std::optional<Said> make_folder_command(const HandOver& judged, uid_t user, std::string_view group);

// "  rm -rf <data_dir>/certs": removes the identity of a data directory,
// judged as the data directory's own folder; none when it is refused (in
// words after the path, `refused`) or no one shell word.
std::optional<Said> remove_certs_command(const std::filesystem::path& data_dir, uid_t owner,
                                         std::string* refused = nullptr);

// "chmod u+<bits> <path>", for a sentence: the owner of `p`, whose mode
// keeps even that owner out, gives itself `bits` ("r", "wx") back. Run as
// that user, as it is meant to be, it changes nothing that user could not
// change anyway; none when the path is no one shell word.
std::optional<Said> owner_mode_words(const std::filesystem::path& p, const Said& bits);

// "  sudo systemctl start qx-collector": the service started as its unit
// says, as the user the unit names, with no terminal of root's.
Said start_service_command();
// "systemctl start qx-collector" and "sudo qx-collector enrol", for a
// sentence that names the ways a service is started and enrolled.
Said start_service_words();
Said enrol_as_root_words();
// What to do about a fleet certificate this machine cannot verify: the
// fleet's own CA in SSL_CERT_FILE, for the service in a drop-in of its
// unit, the file where the unit lets the service see it.
Said unverified_certificate_remedy();
// "  sudo systemctl restart qx-collector.service".
Said restart_service_command();
// "  sudo qx-collector status": status run as root, which can look into a
// folder of root's, judge it, and print the command that mends it.
Said status_as_root_command();

// "  qx-collector<args>": the collector with this run's configuration
// (--config, QX_DATA_DIR) named as given: `args` are the program's own
// words (" reset --keep-data=false"). The paths are one shell word each;
// a path that cannot be is named by its setting instead.
Said collector_command(const std::optional<std::string>& config_path, const std::optional<std::string>& data_dir,
                       const Said& args);

// The lines that make a configuration of the caller's own in a new folder
// that no one else could have made first (mktemp -d), naming its data
// directory there, and run a command with it.
std::vector<Said> own_configuration_commands();

}  // namespace qx::collector
