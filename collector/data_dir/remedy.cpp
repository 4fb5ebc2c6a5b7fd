/*
 * Builds every command line printed as a remedy. Each path in a command first passes the judgement
 * in `HandOver`, through remedy_path or the extra link check in remove_certs_command. It must then
 * be one shell word, or no command is returned and the caller explains in words. chown_command,
 * chown_all_command and make_folder_command share remedy_path and remedy_user. The service, enrol
 * and status lines are fixed text with no path in them.
 */
#include "collector/data_dir/remedy.hpp"

#include <fmt/format.h>

#include "core/file_owner.hpp"

namespace qx::collector {

namespace {

// sudo takes a user without a name by its number.
Said remedy_user(uid_t uid) {
    // A name is printed only when it is one shell word and is not just the uid's own digits.
    // Otherwise the bare number is printed, so a name like "1001" is never read as a different
    // uid.
    const std::string name = fs::chown_user(uid);
    if (auto word = shell_word(Outside(name)); word && name != std::to_string(uid)) return *word;
    return said("{}", uid);
}

std::optional<Said> remedy_path(const HandOver& judged) {
    // A refused judgement names no path at all; an accepted one names `at`, the place its links
    // lead, never the path as given.
    if (judged.refused) return std::nullopt;
    return shell_word(Outside(judged.at));
}

}  // namespace

std::optional<Said> chown_command(const HandOver& judged, uid_t user, bool recursive) {
    const auto at = remedy_path(judged);
    if (!at) return std::nullopt;
    // The trailing ":" after the user, with no group, makes chown also set the group to that
    // user's login group.
    return said("  sudo chown {}{}: {}", recursive ? Said("-R ") : Said(), remedy_user(user), *at);
}

std::optional<Said> chown_all_command(const std::vector<HandOver>& judged, uid_t user) {
    Said paths;
    // Paths that are refused, or that are not one shell word, are skipped without notice, so the
    // command may name fewer paths than were judged.
    for (const HandOver& h : judged)
        if (const auto at = remedy_path(h)) paths += said(" {}", *at);
    // Only when every path was left out is there no command.
    if (paths.empty()) return std::nullopt;
    // Each path in `paths` begins with a space, so this reads "sudo chown -R user: /a /b".
    return said("  sudo chown -R {}:{}", remedy_user(user), paths);
}

std::optional<Said> make_folder_command(const HandOver& judged, uid_t user, std::string_view group) {
    const auto at = remedy_path(judged);
    // An unusable group also means no command, even when the path itself would pass.
    const auto group_word = shell_word(Outside(group));
    if (!at || !group_word) return std::nullopt;
    return said("  sudo install -d -o {} -g {} -m 0700 {}", remedy_user(user), *group_word, *at);
}

std::optional<Said> remove_certs_command(const std::filesystem::path& data_dir, uid_t owner, std::string* refused) {
    // rm follows no link at the folder it removes, but every one on the way
    // to it: the data directory must be reached as it stands, through
    // folders no one but root can change.
    HandOver judged = judge_hand_over(data_dir, HandOverKind::DataDir, data_dir, owner);
    // Named as it is given: where a link leads is whatever its owner chose
    // (a root folder holding certs/ of its own).
    if (!judged.refused && judged.at != judged.path) {
        judged.refused = "reached through a link";
        judged.why = HandOverRefusal::Turnable;
    }
    if (judged.refused) {
        if (refused) *refused = not_ours_to_hand_over("the data directory", judged, owner);
        return std::nullopt;
    }
    // `at` equals the given path here, because a differing one was refused above.
    const auto at = shell_word(Outside(judged.at / "certs"));
    if (!at) return std::nullopt;
    return said("  rm -rf {}", *at);
}

std::optional<Said> owner_mode_words(const std::filesystem::path& p, const Said& bits) {
    const auto at = shell_word(Outside(p));
    if (!at) return std::nullopt;
    return said("chmod u+{} {}", bits, *at);
}

Said start_service_command() { return "  sudo systemctl start qx-collector"; }

Said start_service_words() { return "systemctl start qx-collector"; }

Said enrol_as_root_words() { return "sudo qx-collector enrol"; }

Said unverified_certificate_remedy() {
    return "if the fleet has a CA of its own, set SSL_CERT_FILE to that CA's certificate file (for the service, as "
           "Environment=SSL_CERT_FILE=<file> in a drop-in, systemctl edit qx-collector, the file outside /tmp and "
           "/root, which the service does not see; a wrong system clock fails this check too)";
}

Said restart_service_command() { return "  sudo systemctl restart qx-collector.service"; }

Said status_as_root_command() { return "  sudo qx-collector status"; }

Said collector_command(const std::optional<std::string>& config_path, const std::optional<std::string>& data_dir,
                       const Said& args) {
    // Paths are made absolute so the pasted line works from any working directory; when absolute()
    // fails, the path is kept as given.
    const auto absolute = [](const std::string& p) {
        std::error_code ec;
        const std::filesystem::path a = std::filesystem::absolute(p, ec);
        return shell_word(Outside(ec ? p : a.string()));
    };
    Said line = said("qx-collector{}", args);
    if (data_dir) {
        const auto word = absolute(*data_dir);
        // A data directory that is not one shell word becomes a placeholder, so the line is still
        // printed; with data_dir "d" in /home/u and args " status", it reads "
        // QX_DATA_DIR=/home/u/d qx-collector status".
        line = word ? said("QX_DATA_DIR={} {}", *word, line) : said("QX_DATA_DIR=<the data directory> {}", line);
    }
    if (config_path) {
        const auto word = absolute(*config_path);
        line += word ? said(" --config {}", *word) : Said(" --config <the configuration file>");
    }
    return said("  {}", line);
}

std::vector<Said> own_configuration_commands() {
    // "&&" writes the configuration only if mktemp made the folder, and the file goes into that
    // new folder, which no one else made first.
    return {
        "  dir=$(mktemp -d) && printf 'data_dir = \"%s/data\"\\n' \"$dir\" > \"$dir/collector.toml\"",
        "  qx-collector <command> --config \"$dir/collector.toml\"",
    };
}

}  // namespace qx::collector
